// Positional reads and the length query through which the archive reader reaches its file, and the
// whole-buffer writes the tools and the command use.
#include "quillmoor_dat/file_descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>  // memfd_create
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "system/env.h"

namespace quillmoor::dat {

// Closes the descriptor held, if there is one, and takes ownership of `fd`; a negative `fd` leaves
// the object empty. `fd` must not be the one already held, which would be closed and then kept.
void FileDescriptor::reset(NativeFile fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

NativeFile standard_input() noexcept { return STDIN_FILENO; }
NativeFile standard_output() noexcept { return STDOUT_FILENO; }
NativeFile standard_error() noexcept { return STDERR_FILENO; }

tl::expected<FileDescriptor, IoError> open_for_reading(const std::string& path, Blocking blocking) {
  // O_NONBLOCK matters at the open itself: without it, opening a FIFO that has no writer waits for
  // one.
  const int flags = O_RDONLY | O_CLOEXEC | (blocking == Blocking::No ? O_NONBLOCK : 0);
  FileDescriptor file(::open(path.c_str(), flags));
  if (!file.is_open()) return tl::make_unexpected(IoError::from_errno(errno));
  return file;
}

// Asks through env(), as the positional reads below do, so an installed replacement sees the
// query. The length is that of the moment; the file may still grow or shrink afterwards.
tl::expected<std::uint64_t, IoError> file_length(const FileDescriptor& file) {
  struct stat st;  // filled by fstat
  if (env().fstat(file.get(), &st) != 0) return tl::make_unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Loops because one pread may return less than asked: if 10 bytes at offset 100 yield 4, the next
// round asks for 6 at 104. The descriptor's own position is neither used nor moved. On failure the
// front of `out` may already be overwritten; an empty `out` succeeds without a system call.
tl::expected<void, IoError> read_exact_at(const FileDescriptor& file, std::span<std::byte> out,
                                          std::uint64_t offset) {
  Env& system = env();
  while (!out.empty()) {
    const ssize_t n = system.pread(file.get(), out.data(), out.size(), offset);
    if (n < 0 && errno == EINTR) continue;  // interrupted: retry the same range
    if (n < 0) return tl::make_unexpected(IoError::from_errno(errno));
    // `out` is not empty here, so 0 means the file ends before the range does. Going on would loop
    // forever.
    if (n == 0) return tl::make_unexpected(IoError::unexpected_eof());
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Makes one successful read, so the result may be shorter than `out`; 0 means the end of the file,
// or an empty `out`. Only an interrupted call is repeated.
tl::expected<std::size_t, IoError> read_at(NativeFile file, std::span<std::byte> out,
                                           std::uint64_t offset) {
  Env& system = env();
  for (;;) {
    const ssize_t n = system.pread(file, out.data(), out.size(), offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::make_unexpected(IoError::from_errno(errno));
  }
}

// Reads from the descriptor's current position and advances it, so it also works on pipes. A
// non-blocking descriptor with nothing to read gives the EAGAIN error; unlike write_all(), this
// does not wait.
tl::expected<std::size_t, IoError> read_some(NativeFile file, std::span<char> out) {
  for (;;) {
    const ssize_t n = ::read(file, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::make_unexpected(IoError::from_errno(errno));
  }
}

namespace {

// Blocks until `fd` can take more bytes. A descriptor in error counts as ready: the next write
// reports what went wrong.
tl::expected<void, IoError> wait_writable(int fd) {
  // The timeout of -1 sets no limit: a reader that never drains its end blocks the caller for
  // good.
  pollfd ready{fd, POLLOUT, 0};
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) return tl::make_unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

// Continues after short writes until everything is written. On an error, the part already written
// stays written, and the caller is not told how much that was.
tl::expected<void, IoError> write_all(NativeFile fd, std::string_view bytes) {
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
    // No progress and no error: trying again could spin forever, so this counts as a failure.
    if (n == 0) return tl::make_unexpected(IoError::other("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Like write_all(), but at a given offset and without moving the descriptor's position. `fd` must
// not be open for appending, since Linux then ignores the offset. A full non-blocking descriptor
// is an error here, not a wait.
tl::expected<void, IoError> write_all_at(NativeFile fd, std::string_view bytes,
                                         std::uint64_t offset) {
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

// The null offsets make the kernel use and advance the positions of both descriptors, so repeated
// calls carry on where the last one stopped. The result may be less than `most`, and 0 means the
// source is at its end.
tl::expected<std::size_t, IoError> copy_some(NativeFile from, NativeFile to, std::size_t most) {
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, most, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::make_unexpected(IoError::from_errno(errno));
  }
}

// The file lives in memory and goes away with its last descriptor. `name` is only a label, so
// equal names do not clash.
tl::expected<FileDescriptor, IoError> anonymous_file(const char* name) {
  FileDescriptor file(::memfd_create(name, MFD_CLOEXEC));
  if (!file.is_open()) return tl::make_unexpected(IoError::from_errno(errno));
  return file;
}

tl::expected<FileDescriptor, IoError> temporary_file(const char* name) {
  const char* tmpdir = std::getenv("TMPDIR");
  // Tries TMPDIR first and then /tmp; with TMPDIR unset or empty both entries are /tmp. O_TMPFILE
  // makes a file without a name, so there is nothing to delete later, but not every file system
  // supports it. When both fail, the file is kept in memory instead.
  for (const char* folder : {tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp", "/tmp"}) {
    FileDescriptor file(::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file.is_open()) return file;
  }
  return anonymous_file(name);
}

// The copy shares the file position and status flags with the original, but closing one leaves the
// other open. Close-on-exec belongs to each descriptor and is set on the copy in the same call.
tl::expected<FileDescriptor, IoError> duplicate(NativeFile file) {
  FileDescriptor copy(::fcntl(file, F_DUPFD_CLOEXEC, 0));
  if (!copy.is_open()) return tl::make_unexpected(IoError::from_errno(errno));
  return copy;
}

// Raises the soft limit to the hard one, which a process may do without privileges.
void raise_open_file_limit() noexcept {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);  // a lower limit only matters for huge folders
}

// The open already empties an existing file, so a failed write leaves it short; replace_file()
// keeps the old content until the new is complete. The mode applies only to a file created here,
// less the umask.
tl::expected<void, IoError> write_file(const std::string& path, std::string_view bytes) {
  const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) return tl::make_unexpected(IoError::from_errno(errno));
  return write_all(file.get(), bytes);
}

}  // namespace quillmoor::dat
