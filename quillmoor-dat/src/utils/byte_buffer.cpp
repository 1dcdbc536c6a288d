#include "quillmoor_dat/byte_buffer.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "utils/io_stats.h"

namespace quillmoor::dat {
namespace {
constexpr std::size_t kMapAtLeast = std::size_t{1} << 20;
// Populating costs memory up front; past this a buffer's pages come on first touch, so a size that
// only a claim backs (a frame header the block walk cannot vouch for) costs address space, not RAM.
constexpr std::size_t kPopulateAtMost = std::size_t{256} << 20;
std::atomic<std::uint64_t> g_largest_buffer{0};
}  // namespace

std::uint64_t io_stats::largest_buffer() noexcept { return g_largest_buffer.load(std::memory_order_relaxed); }
void io_stats::reset_largest_buffer() noexcept { g_largest_buffer.store(0, std::memory_order_relaxed); }

void ByteBuffer::Release::operator()(std::byte* p) const noexcept {
  if (mapped != 0) {
    ::munmap(p, mapped);
  } else {
    std::free(p);
  }
}

ByteBuffer ByteBuffer::for_overwrite(std::size_t size) {
  ByteBuffer b;
  if (size == 0) return b;
  std::uint64_t seen = g_largest_buffer.load(std::memory_order_relaxed);
  while (size > seen && !g_largest_buffer.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  if (size >= kMapAtLeast) {
    const int populate = size <= kPopulateAtMost ? MAP_POPULATE : 0;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    b.data_ = std::unique_ptr<std::byte, Release>(static_cast<std::byte*>(p), Release{size});
  } else {
    void* p = std::malloc(size);
    if (p == nullptr) throw std::bad_alloc();
    b.data_ = std::unique_ptr<std::byte, Release>(static_cast<std::byte*>(p), Release{0});
  }
  b.size_ = size;
  return b;
}

}  // namespace quillmoor::dat
