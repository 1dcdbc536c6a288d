// Memory for the tables and texts of one decoded data file: reserved once, handed out front to
// back, given back whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include <tl/expected.hpp>

#include "quillmoor_dat/byte_buffer.h"
#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

// The reservation is sized by an upper bound and committed only as it is written, so the bound
// costs address space, not memory; large ones go on huge pages, where one fault commits 2 MiB
// instead of 4 KiB. Nothing in it moves, so pointers into it stay valid for the arena's life.
// Move-only; a default-made arena has no room.
//
// Only the front that will be written nearly whole (`dense`: tables) needs huge pages. Past it,
// where a loose bound leaves most of the room unwritten, a huge page would be committed mostly
// empty: that part keeps small pages, committed a step at a time as take() reaches them.
class Arena {
 public:
  Arena() = default;
  // The error: the system has no room for `capacity` bytes.
  [[nodiscard]] static tl::expected<Arena, IoError> reserve(std::size_t capacity,
                                                            std::size_t dense = SIZE_MAX);

  // `n` bytes aligned to `alignment` (a power of two, at most 64), not zero-filled; null when the
  // reservation cannot hold them, or the system has no memory to commit them.
  void* take(std::size_t n, std::size_t alignment) noexcept { return take_bound(n, alignment, n); }
  // As take(), for room sized by a bound that the caller may not reach: only the first `filled`
  // bytes, which it surely writes, are committed ahead (null when they cannot be); the rest comes
  // on first touch, so the part it never writes commits nothing, nor do later takes commit it.
  void* take_bound(std::size_t n, std::size_t alignment, std::size_t filled) noexcept;
  // Room for `n` objects of a trivial type, not initialised; null as take(). As take_bound() when
  // only the first `filled` will surely be written.
  template <typename T>
  T* take_array(std::size_t n, std::size_t filled = SIZE_MAX) noexcept {
    static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= 64);
    if (n > capacity() / sizeof(T)) return nullptr;
    return static_cast<T*>(take_bound(n * sizeof(T), alignof(T), std::min(n, filled) * sizeof(T)));
  }
  // Commits the next step of small pages past what is taken, at most a few steps ahead of it: work
  // for a thread that would otherwise wait, so that take() finds them ready. False when there is
  // nothing to do, or no memory (take() then says so).
  bool commit_ahead() noexcept;
  // Gives back the last `n` bytes taken, so that the next take() reuses them (a scratch area).
  void give_back(std::size_t n) noexcept { used_ -= n < used_ ? n : used_; }

  // What take() may hand out at most: the bytes a caller must reserve for `n` objects of T.
  template <typename T>
  static constexpr std::size_t room_for(std::size_t n) noexcept {
    return n * sizeof(T) + alignof(T) - 1;
  }

  const std::byte* base() const noexcept { return memory_.data(); }
  std::size_t used() const noexcept { return used_; }
  std::size_t capacity() const noexcept { return memory_.size(); }

 private:
  explicit Arena(ByteBuffer memory) noexcept : memory_(std::move(memory)) {}
  // Commits the small pages from `from` (or where the last commit ended, if later) up to at least
  // `end`; false when the system has no memory for them.
  bool commit(std::size_t from, std::size_t end) noexcept;

  ByteBuffer memory_;
  std::size_t used_ = 0;
  std::size_t ready_ = SIZE_MAX;  // below it, pages are committed or come on first touch
};

}  // namespace quillmoor::dat
