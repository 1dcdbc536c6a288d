// ArchiveWriter: a new archive, its entries streamed in as it is written.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "module.h"
#include "quillmoor_content/display.h"
#include "quillmoor_dat/cores.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/file_status.h"
#include "quillmoor_dat/io_error.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_dat/replace_file.h"
#include "quillmoor_dat/resource_namespace.h"

namespace quillmoor::python {

namespace {

using content::ChainError;

// Something at `path` that is neither a regular file nor a folder (a FIFO, a device).
bool is_special_file(const std::string& path) {
  const auto status = dat::file_status(path);
  return status && status->kind == dat::FileKind::Other;
}

// ----- writer

// Bytes a Python object keeps alive and unchanged (bytes are immutable), read without a copy.
class PyBytesSource : public quillmoor::dat::QetEntrySource {
 public:
  PyBytesSource(std::shared_ptr<py::object> owner, std::string_view bytes)
      : owner_(std::move(owner)), rest_(bytes) {}
  std::string name() const override { return "bytes"; }
  tl::expected<std::size_t, quillmoor::dat::IoError> read(std::span<char> out) override {
    const std::size_t n = std::min(out.size(), rest_.size());
    std::copy_n(rest_.data(), n, out.data());
    rest_.remove_prefix(n);
    return n;
  }
  std::optional<std::uint64_t> size_hint() const noexcept override { return rest_.size(); }

 private:
  std::shared_ptr<py::object> owner_;  // released under the GIL by the writer's owner
  std::string_view rest_;
};

// What qetpack accepts for -j and a compression level, in its words.
unsigned checked_jobs(long long jobs) {
  if (jobs < 1 || jobs > 256) {
    throw py::value_error(fmt::format(
        "invalid value {} for 'jobs': expected a number of threads from 1 to 256", jobs));
  }
  return static_cast<unsigned>(jobs);
}

int checked_level(int level) {
  if (level < 1 || level > 22) {
    throw py::value_error(fmt::format(
        "invalid value {} for 'level': expected a compression level from 1 to 22", level));
  }
  return level;
}

// How long a write goes between asking Python for its signals: each ask takes the GIL, which may
// wait for another thread's turn to end.
constexpr auto kSignalCheckEvery = std::chrono::milliseconds(50);

struct ArchiveWriter {
  std::optional<quillmoor::dat::FileReplacement> file;  // empty once closed or abandoned
  std::string path;
  std::unique_ptr<quillmoor::dat::QetArchiveWriter> writer;
  int level = 3;
  std::vector<std::shared_ptr<py::object>> kept;  // the bytes objects the entries read
  CallLock closing;  // a second close() returns once the first has put the file in place
  bool close_failed = false;  // a close() failed or was stopped: the file was never put in place

  quillmoor::dat::QetArchiveWriter& open_writer() {
    if (!file) throw py::value_error("the archive writer is closed");
    return *writer;
  }

  void add(const std::string& label, const py::int_& file_id, const py::object& data, bool compress,
           bool fallback, std::optional<int> entry_level, std::uint32_t type_id,
           std::uint8_t storage_id) {
    (void)open_writer();
    if (auto valid = quillmoor::dat::ResourceNamespace::create(label); !valid) raise(valid.error());
    const std::uint32_t id = file_id_of(file_id);
    const quillmoor::dat::QetEntryOptions options{
        .compress = compress,
        .level = checked_level(entry_level.value_or(level)),
        .fallback = fallback,
        .type_id = type_id,
        .storage_id = storage_id};
    using quillmoor::dat::QetWriteFailure;
    using Opened = tl::expected<std::unique_ptr<quillmoor::dat::QetEntrySource>, QetWriteFailure>;
    if (PyObject_CheckBuffer(data.ptr()) != 0) {
      // bytes are immutable and read in place; any other buffer is copied, since the caller may
      // change it before the archive is written.
      PyObject* frozen =
          PyBytes_Check(data.ptr()) ? Py_NewRef(data.ptr()) : PyBytes_FromObject(data.ptr());
      if (frozen == nullptr) throw py::error_already_set();
      auto owned = std::make_shared<py::object>(py::reinterpret_steal<py::object>(frozen));
      char* ptr = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(owned->ptr(), &ptr, &size) != 0) throw py::error_already_set();
      const std::string_view bytes(ptr, static_cast<std::size_t>(size));
      // Asked again: the conversions may have run Python code, and another thread's close() with
      // it. Nothing between here and the add lets another thread run.
      auto& w = open_writer();
      kept.push_back(owned);
      w.add(
          label, id,
          [owned, bytes]() -> Opened { return std::make_unique<PyBytesSource>(owned, bytes); },
          options);
      return;
    }
    const std::string source = path_bytes(data);
    const std::string name = quillmoor::content::display_path(source);
    open_writer().add(
        label, id,
        [source, name]() -> Opened {
          auto fd = dat::open_for_reading(source, dat::Blocking::Wait);
          if (!fd) return tl::make_unexpected(QetWriteFailure{name, fd.error().message()});
          return quillmoor::dat::source_from_descriptor(std::move(*fd), name);
        },
        options);
  }

  // Writes the whole archive and puts it in place; any failure leaves the old file as it was.
  void close() {
    const auto held = closing.hold();
    if (!file) {
      // The close() this one waited for, or an earlier one, failed: returning would say it worked.
      if (close_failed)
        throw py::value_error(
            "the archive writer is closed: its close() failed, so the archive "
            "was not written");
      return;
    }
    // Taken out first: to another thread the writer is closed while it writes without the GIL.
    auto replacement = std::move(*file);
    file.reset();
    close_failed = true;  // until the file is in place
    const auto entries_kept = std::move(kept);
    const auto streaming = std::move(writer);
    // Ctrl-C stops the write, as it stops qetpack's, and the old file stays: between pieces the
    // write runs Python's signal handlers, which only the main thread runs. An exception one raises
    // ends close() in its place.
    std::optional<py::error_already_set> interrupted;
    const py::module_ threading = py::module_::import("threading");
    if (threading.attr("current_thread")().is(threading.attr("main_thread")())) {
      auto asked = std::chrono::steady_clock::now();
      streaming->stop_when([&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - asked < kSignalCheckEvery) return false;
        asked = now;
        const py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() == 0) return false;
        interrupted.emplace();
        return true;
      });
    }
    std::optional<tl::expected<void, quillmoor::dat::QetWriteFailure>> written;
    std::optional<tl::expected<void, quillmoor::dat::IoError>> committed;
    {
      py::gil_scoped_release unlocked;
      written.emplace(streaming->write_to(replacement.fd()));
      if (*written) committed.emplace(replacement.commit());
    }
    if (interrupted) throw std::move(*interrupted);
    const std::string shown = quillmoor::content::display_path(path);
    if (!*written) {
      const auto& failure = written->error();
      raise(ErrorClass::Base,
            ChainError(failure.cause)
                .context(failure.source ? fmt::format("failed to read {}", *failure.source)
                                        : fmt::format("failed to write {}", shown)));
    }
    if (!*committed) {
      raise(ErrorClass::Base, ChainError(committed->error().message())
                                  .context(fmt::format("failed to write {}", shown)));
    }
    close_failed = false;
  }

  // Drops the new file unwritten: the old one stays.
  void abandon() {
    file.reset();
    release();
  }

  void release() {
    writer.reset();
    kept.clear();
  }
};

}  // namespace

void bind_writer(py::module_& m) {
  auto writer =
      py::class_<ArchiveWriter>(
          m, "ArchiveWriter",
          "Writes a QET archive, entries streamed in as it is written; the file appears whole on "
          "close(), and an error or an exception inside `with` leaves any old file as it was.")
          .def(py::init([](const py::object& path, int level, std::optional<long long> jobs) {
                 checked_level(level);
                 const unsigned threads =
                     jobs ? checked_jobs(*jobs) : quillmoor::dat::available_cores();
                 const std::string raw = path_bytes(path);
                 const std::string shown = quillmoor::content::display_path(raw);
                 const auto not_regular = [&] {
                   raise(ErrorClass::Base, ChainError(fmt::format("failed to write {}", shown))
                                               .context("ArchiveWriter writes regular files only"));
                 };
                 // Asked before opening: opening a FIFO to write waits for a reader, here with the
                 // GIL held. A folder is left to the open, which names it.
                 if (is_special_file(raw)) not_regular();
                 auto opened = quillmoor::dat::FileReplacement::open(raw);
                 if (!opened) {
                   raise(opened.error().os_code() == ENOENT ? ErrorClass::MissingFile
                                                            : ErrorClass::Base,
                         ChainError(opened.error().message())
                             .context(fmt::format("failed to write {}", shown)));
                 }
                 if (opened->in_place()) not_regular();
                 ArchiveWriter w;
                 w.file.emplace(std::move(*opened));
                 w.path = raw;
                 w.level = level;
                 w.writer = std::make_unique<quillmoor::dat::QetArchiveWriter>(threads);
                 return w;
               }),
               py::arg("path"), py::arg("level") = 3, py::arg("jobs") = py::none())
          .def("add", &ArchiveWriter::add, py::arg("namespace"), py::arg("file_id"),
               py::arg("data"), py::kw_only(), py::arg("compress") = false,
               py::arg("fallback") = false, py::arg("level") = py::none(), py::arg("type_id") = 0,
               py::arg("storage_id") = 0,
               "Adds an entry from bytes, or from the file at a path (read when the archive is "
               "written).")
          .def(
              "add_namespace",
              [](ArchiveWriter& w, const std::string& label) {
                auto& writer = w.open_writer();
                if (auto valid = quillmoor::dat::ResourceNamespace::create(label); !valid)
                  raise(valid.error());
                writer.add_namespace(label);
              },
              py::arg("namespace"), "A namespace without entries.")
          .def("close", &ArchiveWriter::close, "Writes the archive and puts it in place.")
          .def("abandon", &ArchiveWriter::abandon, "Drops the new archive; any old file stays.")
          .def_property_readonly("closed", [](const ArchiveWriter& w) { return !w.file; })
          .def("__enter__", [](py::object self) { return self; })
          .def("__exit__",
               [](ArchiveWriter& w, const py::object& type, const py::object&, const py::object&) {
                 if (type.is_none()) {
                   w.close();
                 } else {
                   w.abandon();
                 }
               });
  public_name(writer);
}

}  // namespace quillmoor::python
