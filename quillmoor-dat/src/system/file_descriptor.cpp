// Positional reads and the length query through which the archive reader reaches its file, and the
// whole-buffer writes the tools and the command use.
#include "quillmoor_dat/file_descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "system/env.h"

namespace quillmoor::dat {

tl::expected<std::uint64_t, IoError> file_length(const FileDescriptor& file) {
  struct stat st;  // filled by fstat
  if (env().fstat(file.get(), &st) != 0) return tl::make_unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

tl::expected<void, IoError> read_exact_at(const FileDescriptor& file, std::span<std::byte> out,
                                          std::uint64_t offset) {
  Env& system = env();
  while (!out.empty()) {
    const ssize_t n = system.pread(file.get(), out.data(), out.size(), offset);
    if (n < 0 && errno == EINTR) continue;  // interrupted: retry the same range
    if (n < 0) return tl::make_unexpected(IoError::from_errno(errno));
    if (n == 0) return tl::make_unexpected(IoError::unexpected_eof());
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

namespace {

// Blocks until `fd` can take more bytes. A descriptor in error counts as ready: the next write
// reports what went wrong.
tl::expected<void, IoError> wait_writable(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) return tl::make_unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

tl::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor that is full (some launchers make standard output one): its
      // reader is only slow, so wait for room and go on.
      if (auto ready = wait_writable(fd); !ready) return ready;
      continue;
    }
    if (n < 0) return tl::make_unexpected(IoError::from_errno(errno));
    if (n == 0) return tl::make_unexpected(IoError::other("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

tl::expected<void, IoError> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::make_unexpected(IoError::from_errno(errno));
    if (n == 0) return tl::make_unexpected(IoError::other("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

void raise_open_file_limit() noexcept {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);  // a lower limit only matters for huge folders
}

tl::expected<void, IoError> write_file(const std::string& path, std::string_view bytes) {
  const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) return tl::make_unexpected(IoError::from_errno(errno));
  return write_all(file.get(), bytes);
}

}  // namespace quillmoor::dat
