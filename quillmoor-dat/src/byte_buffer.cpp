#include "quillmoor_dat/byte_buffer.h"

#include <new>

#include "quillmoor_dat/internal/env.h"

namespace quillmoor::dat {

void ByteBuffer::Release::operator()(std::byte* p) const noexcept { env().release(p, size); }

ByteBuffer ByteBuffer::for_overwrite(std::size_t size) {
  ByteBuffer b;
  if (size == 0) return b;
  void* p = env().allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  b.data_ = std::unique_ptr<std::byte, Release>(static_cast<std::byte*>(p), Release{size});
  b.size_ = size;
  return b;
}

}  // namespace quillmoor::dat
