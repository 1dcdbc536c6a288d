#include "quillmoor_dat/internal/arena.h"

namespace quillmoor::dat {

tl::expected<Arena, IoError> Arena::reserve(std::size_t capacity) {
  // Nothing is committed up front: a reservation is an upper bound, and each part is written as
  // soon as it is taken, which commits it.
  auto memory = ByteBuffer::for_overwrite(capacity, 0);
  if (!memory) return tl::make_unexpected(std::move(memory.error()));
  return Arena(std::move(*memory));
}

void* Arena::take(std::size_t n, std::size_t alignment) noexcept {
  alignas(64) static std::byte none[1];  // a valid place for nothing, even in an arena without room
  if (n == 0) return none;
  const auto at = reinterpret_cast<std::uintptr_t>(memory_.data()) + used_;
  const std::size_t pad = static_cast<std::size_t>(-at & (alignment - 1));
  const std::size_t left = memory_.size() - used_;
  if (pad > left || n > left - pad) return nullptr;
  used_ += pad + n;
  return memory_.data() + (used_ - n);
}

}  // namespace quillmoor::dat
