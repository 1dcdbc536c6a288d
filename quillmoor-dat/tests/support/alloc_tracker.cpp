// Replaces the global operator new so tests can bound the largest single allocation of a call.
// AddressSanitizer owns operator new itself (and pairs it with its own delete across shared
// libraries), so under it nothing is replaced and the tracker reports itself unsupported.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "support/qet_archive_builder.h"
#include "utils/io_stats.h"

namespace {
std::atomic<std::size_t> g_largest{0};
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
namespace {

void* allocate(std::size_t n) {
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace quillmoor::dat::testing {
LargestAllocation::LargestAllocation() {
  g_largest.store(0, std::memory_order_relaxed);
  io_stats::reset_largest_buffer();
}
// Byte buffers bypass operator new (large ones are mapped directly), so they are counted apart.
std::size_t LargestAllocation::bytes() const {
  return std::max<std::size_t>(g_largest.load(std::memory_order_relaxed), io_stats::largest_buffer());
}
bool LargestAllocation::supported() noexcept {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}
}  // namespace quillmoor::dat::testing
