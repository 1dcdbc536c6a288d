/*
 * Owns memory obtained from env() and hands it back there; a size of zero gives an empty buffer
 * without allocating.
 */
#include "quillmoor_dat/byte_buffer.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "quillmoor_dat/internal/env.h"

namespace quillmoor::dat {

// The size goes along because Env::release picks between free and munmap by it.
void ByteBuffer::Release::operator()(std::byte* p) const noexcept { env().release(p, size); }

tl::expected<ByteBuffer, IoError> ByteBuffer::for_overwrite(std::size_t size) {
  return for_overwrite(size, size);
}

tl::expected<ByteBuffer, IoError> ByteBuffer::for_overwrite(std::size_t size, std::size_t fill) {
  ByteBuffer b;
  if (size == 0) return b;
  // Cleared first so that a stale errno is not reported; an allocator that sets none yields
  // ENOMEM.
  errno = 0;
  void* p = env().allocate(size, fill);
  if (p == nullptr) return tl::make_unexpected(IoError::from_errno(errno != 0 ? errno : ENOMEM));
  b.data_ = std::unique_ptr<std::byte, Release>(static_cast<std::byte*>(p), Release{size});
  b.size_ = size;
  return b;
}

ByteBuffer ByteBuffer::copy_of(std::span<const std::byte> bytes) {
  auto b = for_overwrite(bytes.size());
  if (!b) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(b->data(), bytes.data(), bytes.size());
  return std::move(*b);
}

}  // namespace quillmoor::dat
