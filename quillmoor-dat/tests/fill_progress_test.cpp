#include "quillmoor_dat/fill_progress.h"

#include <array>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillmoor::dat
