// What the library asks of the system: positional reads, file lengths, buffer memory and the calls
// that put a written file in place. Tests install a wrapper that counts or refuses; by default
// every call goes straight to the system.
#pragma once

#ifndef _WIN32
#include <sys/mman.h>
#endif
#include <sys/stat.h>
#include <sys/types.h>  // ssize_t

#include <cstddef>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it with EINVAL
#endif

namespace quillmoor::dat {

// Each member does what the system call of its name does; a subclass overrides some and calls
// these for the work. A virtual call costs nothing next to the system call it stands for.
class Env {
 public:
  virtual ~Env() = default;
  // Bytes read, 0 at the end, -1 with errno set.
  virtual ssize_t pread(int fd, void* out, std::size_t n, std::uint64_t offset) noexcept;
  virtual int fstat(int fd, struct stat* st) noexcept;

  // The calls that create a file and put it in place; each returns what the system call does.
  virtual int openat(int dir, const char* path, int flags, mode_t mode) noexcept;
  virtual int fsync(int fd) noexcept;
  virtual int linkat(int from_dir, const char* from, int to_dir, const char* to,
                     int flags) noexcept;
  virtual int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept;
  virtual int fchmod(int fd, mode_t mode) noexcept;

  // Room for a byte buffer of `size` bytes (not 0), not zero-filled; null, with errno set, when the
  // system has none. The first `fill` bytes are about to be written and are committed at once; the
  // rest is committed as it is first written, so a size that is only an upper bound costs address
  // space, not memory. Large buffers go on huge pages where the system grants them.
  virtual void* allocate(std::size_t size, std::size_t fill) noexcept;
  // Gives back what allocate(size, ...) returned.
  virtual void release(void* p, std::size_t size) noexcept;

  // The memory calls behind large buffers. allocate() treats a refused advice as a hint not taken,
  // so a test that refuses them all sees the plain-page path give the same bytes.
  // An anonymous private mapping, MAP_FAILED with errno set on failure.
  virtual void* map_anonymous(std::size_t size) noexcept;
  // madvise; 0 or -1 with errno set.
  virtual int advise(void* p, std::size_t size, int advice) noexcept;
};

// The installed environment, or the system's.
Env& env() noexcept;
// Installs `replacement` (null: the system's) for every later call and returns the one it
// replaces; not owned. A buffer is released through whichever is installed then, so a
// replacement must hand allocation to the base class.
Env* set_env(Env* replacement) noexcept;

}  // namespace quillmoor::dat
