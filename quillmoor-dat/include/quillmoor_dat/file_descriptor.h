// Move-only owner of an open file, the positional reads the archive reader uses, and whole-buffer
// writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

// The system's name for an open file. Only the system layer looks inside it.
#ifdef _WIN32
using NativeFile = void*;
inline const NativeFile kNoFile = reinterpret_cast<void*>(-1);
#else
using NativeFile = int;
inline constexpr NativeFile kNoFile = -1;
#endif

class FileDescriptor {  // kNoFile means moved-from or empty
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(NativeFile fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, kNoFile)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    reset(std::exchange(o.fd_, kNoFile));
    return *this;
  }
  ~FileDescriptor() { reset(kNoFile); }
  NativeFile get() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ != kNoFile; }

 private:
  void reset(NativeFile fd) noexcept;
  NativeFile fd_ = kNoFile;
};

// The process's standard streams; not owned.
NativeFile standard_input() noexcept;
NativeFile standard_output() noexcept;
NativeFile standard_error() noexcept;

// Whether open_for_reading may wait: a FIFO opened to read waits for a writer unless told not to.
enum class Blocking { Wait, No };
// Opens `path` (raw bytes) to read, not inherited by child processes. With Blocking::No a FIFO
// that happens to carry the name does not hang the open; regular files are read as usual.
[[nodiscard]] tl::expected<FileDescriptor, IoError> open_for_reading(const std::string& path,
                                                                     Blocking blocking);

// The file's current length, from fstat.
[[nodiscard]] tl::expected<std::uint64_t, IoError> file_length(const FileDescriptor& file);
// Fills all of `out` from `offset` with pread; retried on EINTR, short reads continued, a zero-byte
// read is "failed to fill whole buffer". Never moves the file position, so readers can share the
// descriptor.
[[nodiscard]] tl::expected<void, IoError> read_exact_at(const FileDescriptor& file,
                                                        std::span<std::byte> out,
                                                        std::uint64_t offset);

// Up to out.size() bytes from `offset`, fewer only at the end (0 there); retried on EINTR.
[[nodiscard]] tl::expected<std::size_t, IoError> read_at(NativeFile file, std::span<std::byte> out,
                                                         std::uint64_t offset);
// Up to out.size() bytes from the file's position, 0 at its end; retried on EINTR.
[[nodiscard]] tl::expected<std::size_t, IoError> read_some(NativeFile file, std::span<char> out);

// Writes all of `bytes` to `fd` at its current position: retried on EINTR, short writes continued,
// a full non-blocking descriptor waited for with poll, a write that takes nothing is "failed to
// write whole buffer".
[[nodiscard]] tl::expected<void, IoError> write_all(NativeFile fd, std::string_view bytes);
// The same at `offset`, leaving the file's position alone.
[[nodiscard]] tl::expected<void, IoError> write_all_at(NativeFile fd, std::string_view bytes,
                                                       std::uint64_t offset);
// Copies up to `most` bytes from `from`'s position to `to`'s within the kernel, both positions
// advanced; 0 at the end of `from`. An error means only that these two files cannot be copied
// between this way: read and write instead.
[[nodiscard]] tl::expected<std::size_t, IoError> copy_some(NativeFile from, NativeFile to,
                                                           std::size_t most);
// A new file of no name, read and written like any other and gone when closed; `name` is for
// the system's listings only.
[[nodiscard]] tl::expected<FileDescriptor, IoError> anonymous_file(const char* name);
// The same on disk, for what may outgrow memory: in the temporary folder (TMPDIR, else /tmp),
// else in memory where neither can hold a file without a name.
[[nodiscard]] tl::expected<FileDescriptor, IoError> temporary_file(const char* name);
// A second descriptor of the same open file, sharing its position; not inherited by children.
[[nodiscard]] tl::expected<FileDescriptor, IoError> duplicate(NativeFile file);

// Raises the soft limit on open descriptors to the hard one, best effort: every mounted archive
// keeps its file open for the whole run, and a folder may hold thousands. For a program's start.
void raise_open_file_limit() noexcept;
// Creates or truncates the file at `path` (raw bytes) and writes `bytes` to it.
[[nodiscard]] tl::expected<void, IoError> write_file(const std::string& path,
                                                     std::string_view bytes);

}  // namespace quillmoor::dat
