/*
 * Owns raw byte storage whose deleter records how it was obtained: from malloc for reusable
 * buffers, from env() for the others. The deleter's size is the room held, while size_ is the part
 * in use, which lets a buffer shrink and grow again without a new allocation.
 */
#include "quillmoor_dat/byte_buffer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "system/env.h"

namespace quillmoor::dat {

void ByteBuffer::Release::operator()(std::byte* p) const noexcept {
  if (heap) {
    std::free(p);
  } else {
    // size must be the one given to allocate(), as the environment chooses between free and munmap
    // by it.
    env().release(p, size);
  }
}

// Holds no memory yet; the heap flag set here sends later growth to malloc.
ByteBuffer ByteBuffer::reusable() noexcept {
  ByteBuffer b;
  b.data_ = std::unique_ptr<std::byte, Release>(nullptr, Release{0, true});
  return b;
}

tl::expected<ByteBuffer, IoError> ByteBuffer::for_overwrite(std::size_t size) {
  return for_overwrite(size, size);
}

tl::expected<ByteBuffer, IoError> ByteBuffer::for_overwrite(std::size_t size, std::size_t fill) {
  ByteBuffer b;
  if (size == 0) return b;
  // Cleared so that an error left by an earlier call is not reported as this one's.
  errno = 0;
  void* p = env().allocate(size, fill);
  if (p == nullptr) return tl::make_unexpected(IoError::from_errno(errno != 0 ? errno : ENOMEM));
  b.data_ = std::unique_ptr<std::byte, Release>(static_cast<std::byte*>(p), Release{size, false});
  b.size_ = size;
  return b;
}

tl::expected<void, IoError> ByteBuffer::reuse_for_overwrite(std::size_t size, std::size_t fill) {
  // With room for 4096, requests for 100 and then 4000 both end here. Growing past the room drops
  // the old contents.
  if (data_.get_deleter().size >= size) {
    size_ = size;
    return {};
  }
  const bool heap = data_.get_deleter().heap;
  data_.reset();  // the old room goes before the new is asked for
  size_ = 0;
  if (heap) {
    void* p = std::malloc(size);
    if (p == nullptr) return tl::make_unexpected(IoError::from_errno(ENOMEM));
    data_ = std::unique_ptr<std::byte, Release>(static_cast<std::byte*>(p), Release{size, true});
    size_ = size;
    return {};
  }
  auto fresh = for_overwrite(size, fill);
  if (!fresh) return tl::make_unexpected(std::move(fresh.error()));
  *this = std::move(*fresh);
  return {};
}

tl::expected<ByteBuffer, IoError> ByteBuffer::copy_of(std::span<const std::byte> bytes) {
  auto b = for_overwrite(bytes.size());
  if (!b) return b;
  if (!bytes.empty()) std::memcpy(b->data(), bytes.data(), bytes.size());
  return b;
}

}  // namespace quillmoor::dat
