// What the binding's parts share: the error classes they raise, a lock for the calls that run
// without the GIL, and the conversions between Python objects and the libraries' values. Each part
// binds its classes with its bind_ function, called once at import.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <pybind11/pybind11.h>

#include "quillmoor_content/chain_error.h"
#include "quillmoor_dat/byte_buffer.h"
#include "quillmoor_dat/dat_error.h"

namespace quillmoor::python {

namespace py = pybind11;

// ----- errors

// Missing: an asset no source has; MissingFile: a file or folder named that is not there.
enum class ErrorClass { Base, Missing, MissingFile, Format };

// Raised from C++: translated into the Python class by the registered translator.
struct RaisedError {
  ErrorClass kind;
  content::ChainError chain;
};

[[noreturn]] void raise(ErrorClass kind, content::ChainError chain);
ErrorClass class_of(const dat::DatError& error);
[[noreturn]] void raise(const dat::DatError& error);
// Whether `path` (raw bytes) leads to something, links followed, or cannot be told to lead to
// nothing; asked only on the way to an error, to tell a missing file from one that failed otherwise.
bool path_exists(const std::string& path);

// ----- threads

// Serializes the calls of one object that change its state without the GIL. A call that finds
// another under way waits for it without the GIL, which the other needs to finish; the same thread
// coming back in (a finalizer run amid the call) is refused, since it would wait for itself. A
// copy is a fresh lock: pybind11 moves objects into place once, before any call.
class CallLock {
 public:
  CallLock() = default;
  CallLock(const CallLock&) {}
  CallLock& operator=(const CallLock&) { return *this; }

  class Held {
   public:
    explicit Held(CallLock& owner) : owner_(owner) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      owner_.holder_ = std::thread::id();
      owner_.mutex_.unlock();
    }

   private:
    CallLock& owner_;
  };

  [[nodiscard]] Held hold() {
    if (!mutex_.try_lock()) {
      if (holder_ == std::this_thread::get_id())
        throw py::value_error("a call on this object is already under way in this thread");
      py::gil_scoped_release unlocked;
      mutex_.lock();
    }
    holder_ = std::this_thread::get_id();
    return Held(*this);
  }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> holder_{};
};

// ----- conversions

// A path as the system sees it: str (through the file system encoding), bytes or os.PathLike.
std::string path_bytes(const py::object& path);
// A path from the system back to str, as os.fsdecode gives it.
py::object path_object(std::string_view raw);
// Decoded client text is UTF-8 by construction; surrogateescape keeps any stray byte instead of
// failing on it. A new reference, or null with the Python error set.
PyObject* new_text(std::string_view text);
py::str text_object(std::string_view text);
py::bytes bytes_object(std::string_view bytes);
py::bytes bytes_object(const dat::ByteBuffer& buffer);
std::uint32_t file_id_of(const py::int_& value);

// Names show as quillmoor.X, where users find them.
void public_name(py::handle cls);

// ----- the parts

void bind_content(py::module_& m);
void bind_archive(py::module_& m);
void bind_writer(py::module_& m);
void bind_table(py::module_& m);

}  // namespace quillmoor::python
