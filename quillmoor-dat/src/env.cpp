// The system environment: pread, fstat, and malloc or an anonymous mapping for buffers.
#include "quillmoor_dat/internal/env.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace quillmoor::dat {
namespace {

// A large buffer is mapped with its pages populated in the same call: filling it then takes no
// page fault per 4 KiB, which costs more than the fill itself.
constexpr std::size_t kMapAtLeast = std::size_t{1} << 20;
// Populating costs memory up front; past this a buffer's pages come on first touch, so a size that
// only a claim backs (a frame header the block walk cannot vouch for) costs address space, not RAM.
constexpr std::size_t kPopulateAtMost = std::size_t{256} << 20;

Env g_system;
std::atomic<Env*> g_installed{nullptr};

}  // namespace

ssize_t Env::pread(int fd, void* out, std::size_t n, std::uint64_t offset) noexcept {
  return ::pread(fd, out, n, static_cast<off_t>(offset));
}

int Env::fstat(int fd, struct stat* st) noexcept { return ::fstat(fd, st); }

void* Env::allocate(std::size_t size) noexcept {
  if (size < kMapAtLeast) return std::malloc(size);
  const int populate = size <= kPopulateAtMost ? MAP_POPULATE : 0;
  void* p =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void Env::release(void* p, std::size_t size) noexcept {
  if (size < kMapAtLeast) {
    std::free(p);
  } else {
    ::munmap(p, size);
  }
}

Env& env() noexcept {
  Env* installed = g_installed.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : g_system;
}

Env* set_env(Env* replacement) noexcept {
  return g_installed.exchange(replacement, std::memory_order_acq_rel);
}

}  // namespace quillmoor::dat
