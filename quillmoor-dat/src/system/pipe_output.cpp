#include "quillmoor_dat/pipe_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>

namespace quillmoor::dat {
namespace {

// The largest pipe buffer a user without privileges may ask for; nothing if unreadable.
std::optional<std::size_t> pipe_max_size() noexcept {
  const int fd = ::open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[32];
  ssize_t n;
  do {
    n = ::read(fd, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::size_t size = 0;
  const auto [end, error] = std::from_chars(text, text + n, size);
  if (error != std::errc() || end == text) return std::nullopt;
  return size;
}

int set_pipe_size(int fd, std::size_t size) noexcept {
  return ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
}

}  // namespace

std::optional<std::size_t> widen_pipe(NativeFile fd, std::size_t wanted) noexcept {
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now < 0) return std::nullopt;  // EBADF for anything but a pipe
  const auto size = static_cast<std::size_t>(now);
  if (size >= wanted) return size;
  int raised = set_pipe_size(fd, wanted);
  if (raised < 0 && errno == EPERM) {
    // More than this user may have: the most a user may ask for, if that still is more.
    const std::optional<std::size_t> most = pipe_max_size();
    if (most && *most > size && *most < wanted) raised = set_pipe_size(fd, *most);
  }
  return raised > 0 ? static_cast<std::size_t>(raised) : size;
}

void end_pipe_output(NativeFile fd) noexcept {
  if (::fcntl(fd, F_GETPIPE_SZ) < 0) return;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  // dup2 rather than close: a descriptor opened later must not become `fd`, standard output.
  while (::dup2(null, fd) < 0 && errno == EINTR) {
  }
  ::close(null);
}

}  // namespace quillmoor::dat
