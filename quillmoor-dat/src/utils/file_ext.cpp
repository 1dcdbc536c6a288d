// Positional reads and the length query through which the archive reader reaches its file, and the
// whole-buffer writes the tools and the command use.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>  // off_t
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "quillmoor_dat/file_descriptor.h"
#include "utils/io_stats.h"

namespace quillmoor::dat {
namespace {
// Relaxed: the counts are only compared after the calls that made them returned.
std::atomic<std::uint64_t> g_preads{0};
std::atomic<std::uint64_t> g_bytes_read{0};
std::atomic<std::uint64_t> g_fstats{0};
}  // namespace

io_stats::Counts io_stats::snapshot() noexcept {
  return {g_preads.load(std::memory_order_relaxed), g_bytes_read.load(std::memory_order_relaxed),
          g_fstats.load(std::memory_order_relaxed)};
}

tl::expected<std::uint64_t, IoError> FileExtPolyfill::len_compat(const FileDescriptor& file) {
  struct stat st;  // filled by fstat
  g_fstats.fetch_add(1, std::memory_order_relaxed);
  if (::fstat(file.get(), &st) != 0) return tl::make_unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

tl::expected<void, IoError> FileExtPolyfill::read_exact_at_compat(const FileDescriptor& file,
                                                                 std::span<std::byte> out,
                                                                 std::uint64_t offset) {
  while (!out.empty()) {
    g_preads.fetch_add(1, std::memory_order_relaxed);
    const ssize_t n = ::pread(file.get(), out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;  // interrupted: retry the same range
    if (n < 0) return tl::make_unexpected(IoError::from_errno(errno));
    if (n == 0) return tl::make_unexpected(IoError::unexpected_eof());
    g_bytes_read.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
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

tl::expected<void, IoError> write_file(const std::string& path, std::string_view bytes) {
  const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) return tl::make_unexpected(IoError::from_errno(errno));
  return write_all(file.get(), bytes);
}

}  // namespace quillmoor::dat
