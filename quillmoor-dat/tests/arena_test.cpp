#include "quillmoor_dat/internal/arena.h"

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace quillmoor::dat {
namespace {

// Parts come front to back, aligned, inside the reservation; a part that does not fit is refused
// and changes nothing; what is given back is handed out again.
TEST(Arena, HandsOutAlignedPartsUntilFull) {
  auto arena = Arena::reserve(100);
  ASSERT_TRUE(arena) << arena.error().message();
  const auto* base = arena->base();
  char* text = static_cast<char*>(arena->take(3, 1));
  auto* words = arena->take_array<std::uint64_t>(4);
  ASSERT_NE(text, nullptr);
  ASSERT_NE(words, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(words) % alignof(std::uint64_t), 0u);
  EXPECT_GE(reinterpret_cast<const std::byte*>(words),
            reinterpret_cast<const std::byte*>(text) + 3);
  std::memset(words, 0xFF, 4 * sizeof(std::uint64_t));
  EXPECT_LE(reinterpret_cast<const std::byte*>(words + 4), base + 100);

  const std::size_t used = arena->used();
  EXPECT_EQ(arena->take(100 - used + 1, 1), nullptr);
  EXPECT_EQ(arena->take_array<std::uint64_t>(SIZE_MAX / 4), nullptr);  // the byte count would wrap
  EXPECT_EQ(arena->used(), used);

  arena->give_back(4 * sizeof(std::uint64_t));
  EXPECT_EQ(arena->take_array<std::uint64_t>(4), words);
  EXPECT_NE(arena->take(0, 8), nullptr);  // nothing always fits
  EXPECT_NE(Arena().take(0, 1), nullptr);
  EXPECT_EQ(Arena().take(1, 1), nullptr);
}

}  // namespace
}  // namespace quillmoor::dat
