#include "memory/arena.h"

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "quillmoor_testing/counters.h"
#include "quillmoor_testing/memory_refusal.h"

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

// The padding that aligns a part counts against the room: a part that would fit only without it
// is refused.
TEST(Arena, AlignmentPaddingCountsAgainstTheRoom) {
  auto arena = Arena::reserve(32);
  ASSERT_TRUE(arena) << arena.error().message();
  // One or two bytes first, so that the next 8-byte boundary lies some bytes ahead.
  const auto base = reinterpret_cast<std::uintptr_t>(arena->base());
  const std::size_t first = (base + 1) % 8 != 0 ? 1 : 2;
  ASSERT_NE(arena->take(first, 1), nullptr);
  const auto pad = static_cast<std::size_t>(-(base + first) & 7);
  const std::size_t fits = 32 - first - pad;
  EXPECT_EQ(arena->take(fits + 1, 8), nullptr);
  EXPECT_EQ(arena->used(), first);
  auto* part = static_cast<std::byte*>(arena->take(fits, 8));
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(part) % 8, 0u);
  EXPECT_EQ(part + fits, arena->base() + 32);
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A large reservation's tables go on huge pages; texts past them, a little of a loose bound, commit
// about what they use rather than another 2 MiB page. Only the texts are measured: the tables'
// own growth would also count AddressSanitizer's shadow of them.
TEST(Arena, PastTheDensePartCommitsAboutWhatIsWritten) {
  auto arena = Arena::reserve(32 * kMiB, 4 * kMiB + kMiB / 4);
  ASSERT_TRUE(arena) << arena.error().message();
  auto* tables = static_cast<std::byte*>(arena->take(4 * kMiB, 64));
  ASSERT_NE(tables, nullptr);
  std::memset(tables, 1, 4 * kMiB);
  const testing::ResidentPeak peak;
  for (int i = 0; i < 300; ++i) {
    char* text = static_cast<char*>(arena->take(1000, 1));
    ASSERT_NE(text, nullptr);
    std::memset(text, 'x', 1000);
  }
  const std::size_t growth = peak.growth();
  if (!peak.supported()) GTEST_SKIP() << "no peak resident size to reset here";
  EXPECT_LT(growth, kMiB / 2);
}

// Memory the system cannot commit past the dense part is a refused take that takes nothing, so the
// caller reports it instead of a process killed on a later write.
TEST(Arena, AnUncommittableTakeIsRefused) {
  auto arena = Arena::reserve(8 * kMiB, 2 * kMiB);
  ASSERT_TRUE(arena) << arena.error().message();
  const testing::MemoryRefusal refusal(testing::MemoryRefusal::What::Commit);
  ASSERT_NE(arena->take(2 * kMiB, 1), nullptr);  // on huge pages: committed by its first write
  EXPECT_EQ(arena->take(1, 1), nullptr);
  EXPECT_EQ(arena->used(), 2 * kMiB);
  EXPECT_GT(refusal.refused(), 0u);
}

// Room a caller may leave mostly unwritten (a map's entries, where keys repeat) is not committed
// ahead, nor by the commit of a take after it.
TEST(Arena, UnsureRoomIsNotCommittedByTheTakesAfterIt) {
  auto arena = Arena::reserve(8 * kMiB, 2 * kMiB);
  ASSERT_TRUE(arena) << arena.error().message();
  ASSERT_NE(arena->take(2 * kMiB, 1), nullptr);
  const testing::ResidentPeak peak;
  auto* entries = arena->take_array<std::uint64_t>(kMiB / 8, 0);
  ASSERT_NE(entries, nullptr);
  entries[0] = 1;
  auto* next = static_cast<char*>(arena->take(4096, 1));
  ASSERT_NE(next, nullptr);
  std::memset(next, 'x', 4096);
  const std::size_t growth = peak.growth();
  if (!peak.supported()) GTEST_SKIP() << "no peak resident size to reset here";
  EXPECT_LT(growth, kMiB / 2);
}

// Work done while waiting: the pages just past what is taken, a little ahead and no further, so
// that the next takes need no commit of their own.
// Also after a bound's unsure part, written on first touch, took the arena past its commits.
TEST(Arena, CommitsAheadALittle) {
  for (const bool past_commits : {false, true}) {
    SCOPED_TRACE(past_commits ? "after a bound" : "after plain takes");
    auto arena = Arena::reserve(8 * kMiB, 2 * kMiB);
    ASSERT_TRUE(arena) << arena.error().message();
    EXPECT_FALSE(arena->commit_ahead());  // the huge pages commit themselves
    ASSERT_NE(arena->take(2 * kMiB, 1), nullptr);
    if (past_commits) {
      auto* text = static_cast<char*>(arena->take_bound(300 * 1024, 1, 10));
      ASSERT_NE(text, nullptr);
      std::memset(text, 'x', 200 * 1024);
      arena->give_back(100 * 1024);
    }
    std::size_t steps = 0;
    while (arena->commit_ahead()) ASSERT_LT(++steps, 64u);
    EXPECT_GT(steps, 0u);
    const testing::MemoryRefusal refusal(testing::MemoryRefusal::What::Commit);
    EXPECT_NE(arena->take(64 * 1024, 1), nullptr);  // committed ahead: no commit asked
    EXPECT_EQ(refusal.refused(), 0u);
    EXPECT_EQ(arena->take(kMiB, 1), nullptr);  // a megabyte on is not
  }
  EXPECT_FALSE(Arena().commit_ahead());
}

}  // namespace
}  // namespace quillmoor::dat
