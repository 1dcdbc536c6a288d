// The test seam's Windows side. Only the buffer memory goes through it here: the file calls it
// names take descriptors, which this system does not have, and the units that open and write
// files call the system directly.
#include "system/env.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace quillmoor::dat {
namespace {

// Smaller buffers come from the heap, larger ones are mapped and given back whole.
constexpr std::size_t kMapAtLeast = std::size_t{1} << 20;

std::atomic<Env*> installed{nullptr};

int not_here() noexcept {
  errno = ENOSYS;
  return -1;
}

}  // namespace

ssize_t Env::pread(int, void*, std::size_t, std::uint64_t) noexcept { return not_here(); }
int Env::fstat(int, struct stat*) noexcept { return not_here(); }
int Env::openat(int, const char*, int, mode_t) noexcept { return not_here(); }
int Env::fsync(int) noexcept { return not_here(); }
int Env::linkat(int, const char*, int, const char*, int) noexcept { return not_here(); }
int Env::renameat(int, const char*, int, const char*) noexcept { return not_here(); }
int Env::fchmod(int, mode_t) noexcept { return not_here(); }

// Committed whole: a reserved page that is not committed faults when written, and callers write a
// buffer wherever they like. A commit is charged against the system's limit, not given memory,
// so an upper-bound size still costs memory only as it is written.
void* Env::allocate(std::size_t size, std::size_t) noexcept {
  if (size < kMapAtLeast) return std::malloc(size);
  void* p = map_anonymous(size);
  if (p == nullptr) errno = ENOMEM;
  return p;
}

void Env::release(void* p, std::size_t size) noexcept {
  if (size < kMapAtLeast) {
    std::free(p);
  } else {
    ::VirtualFree(p, 0, MEM_RELEASE);
  }
}

void* Env::map_anonymous(std::size_t size) noexcept {
  return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

int Env::advise(void*, std::size_t, int) noexcept {
  errno = EINVAL;
  return -1;
}

Env& env() noexcept {
  static Env system;
  Env* replacement = installed.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : system;
}

Env* set_env(Env* replacement) noexcept {
  return installed.exchange(replacement, std::memory_order_acq_rel);
}

}  // namespace quillmoor::dat
