// Move-only owner of a POSIX file descriptor, the positional reads the archive reader uses, and
// whole-buffer writes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

class FileDescriptor {  // -1 means moved-from or empty
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~FileDescriptor() { reset(-1); }
  int get() const noexcept { return fd_; }

 private:
  void reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int fd_ = -1;
};

// The file's current length, from fstat.
[[nodiscard]] tl::expected<std::uint64_t, IoError> file_length(const FileDescriptor& file);
// Fills all of `out` from `offset` with pread; retried on EINTR, short reads continued, a zero-byte
// read is "failed to fill whole buffer". Never moves the file position, so readers can share the
// descriptor.
[[nodiscard]] tl::expected<void, IoError> read_exact_at(const FileDescriptor& file,
                                                        std::span<std::byte> out,
                                                        std::uint64_t offset);

// Writes all of `bytes` to `fd` at its current position: retried on EINTR, short writes continued,
// a full non-blocking descriptor waited for with poll, a write that takes nothing is "failed to
// write whole buffer".
[[nodiscard]] tl::expected<void, IoError> write_all(int fd, std::string_view bytes);
// Writes all of `bytes` to `fd` from `offset` with pwrite, which leaves the file position alone.
[[nodiscard]] tl::expected<void, IoError> write_all_at(int fd, std::string_view bytes,
                                                       std::uint64_t offset);

// Raises the soft limit on open descriptors to the hard one, best effort: every mounted archive
// keeps its file open for the whole run, and a folder may hold thousands. For a program's start.
void raise_open_file_limit() noexcept;
// Creates or truncates the file at `path` (raw bytes) and writes `bytes` to it.
[[nodiscard]] tl::expected<void, IoError> write_file(const std::string& path,
                                                     std::string_view bytes);

}  // namespace quillmoor::dat
