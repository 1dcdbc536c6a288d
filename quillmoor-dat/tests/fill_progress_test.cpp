#include "quillmoor_dat/fill_progress.h"

#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillmoor_testing/memory_refusal.h"

namespace quillmoor::dat {
namespace {

TEST(FillProgress, ReaderWaitsForTheBytesItAsksAndNoLonger) {
  std::array<std::byte, 10> buffer{};
  FillProgress progress;
  progress.begin(buffer);
  progress.filled(4);
  EXPECT_EQ(progress.bytes().data(), buffer.data());
  EXPECT_TRUE(progress.wait_for(4));
  // All of the bytes are written: a bound past the end needs no end().
  progress.filled(10);
  EXPECT_TRUE(progress.wait_for(1000));
  progress.end(true);
  EXPECT_TRUE(progress.wait_end());
  EXPECT_FALSE(progress.abandoned());
}

// A reader asks before it has other work done meanwhile: only bytes still to come, in a fill that
// goes on, would be waited for; an ended fill never is.
TEST(FillProgress, WouldWaitOnlyForBytesStillToCome) {
  std::array<std::byte, 10> buffer{};
  FillProgress progress;
  progress.begin(buffer);
  progress.filled(4);
  EXPECT_FALSE(progress.would_wait(4));
  EXPECT_TRUE(progress.would_wait(5));
  EXPECT_TRUE(progress.would_wait(1000));
  progress.filled(10);
  EXPECT_FALSE(progress.would_wait(1000));  // all written: a bound past the end is there too
  for (const bool complete : {true, false}) {
    FillProgress ended;
    ended.begin(buffer);
    ended.end(complete);
    EXPECT_FALSE(ended.would_wait(5)) << complete;
  }
}

TEST(FillProgress, FailedFillStopsTheReader) {
  std::array<std::byte, 10> buffer{};
  FillProgress progress;
  progress.begin(buffer);
  progress.filled(3);
  EXPECT_EQ(progress.bytes().size(), 10u);
  std::thread filler([&] { progress.end(false); });
  EXPECT_FALSE(progress.wait_for(5));
  EXPECT_FALSE(progress.wait_end());
  filler.join();

  FillProgress never_begun;
  never_begun.end(false);
  EXPECT_TRUE(never_begun.bytes().empty());
}

// The filler may write the bytes again only once the reader has let go of them.
TEST(FillProgress, AbandonWaitsForTheReader) {
  std::array<std::byte, 10> buffer{};
  FillProgress progress;
  progress.begin(buffer);
  progress.filled(2);
  ASSERT_EQ(progress.bytes().size(), 10u);
  ASSERT_TRUE(progress.wait_for(2));
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    EXPECT_FALSE(progress.wait_for(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reading = false;
    progress.let_go();
  });
  progress.abandon();
  EXPECT_FALSE(reading);
  reader.join();
  progress.end(true);  // too late: an abandoned fill stays failed
  EXPECT_TRUE(progress.abandoned());
  EXPECT_FALSE(progress.wait_end());
}

// The memory past what the filler committed is committed once, by whichever side comes first; the
// other side gets the same answer, a failure included.
TEST(FillProgress, CommitsTheRestOnceForBothSides) {
  for (const bool refused : {false, true}) {
    std::vector<std::byte> buffer(64 * 1024);
    FillProgress progress;
    progress.begin(buffer, 4096);
    std::optional<testing::MemoryRefusal> refusal;
    if (refused) refusal.emplace(testing::MemoryRefusal::What::Commit);
    bool reader_says = !refused;
    std::thread reader([&] { reader_says = progress.commit_rest(); });
    const bool filler_says = progress.commit_rest();
    reader.join();
    EXPECT_EQ(filler_says, !refused);
    EXPECT_EQ(reader_says, !refused);
    EXPECT_EQ(progress.commit_rest(), !refused);
    if (refused) {
      EXPECT_EQ(refusal->refused(), 1u);
    }
  }
}

}  // namespace
}  // namespace quillmoor::dat
