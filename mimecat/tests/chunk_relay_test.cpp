#include "chunk_relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_testing/memfd.h"

namespace mimecat {
namespace {

std::string contents(int fd) {
  std::string got(1 << 20, '\0');
  const ssize_t n = ::pread(fd, got.data(), got.size(), 0);
  got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return got;
}

// Chunk i's text: a varying length, so that some chunks fit their sink and others outgrow it and
// are written while they are still being made.
std::string chunk_text(std::size_t chunk) {
  return std::to_string(chunk) + ":" +
         std::string((chunk * 37) % 300, static_cast<char>('a' + chunk % 26)) + "\n";
}

struct OrderCase {
  std::size_t chunks;
  std::size_t sink_size;
};

class ChunkRelayOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ChunkRelayOrder, WritesWhatOneThreadWouldHaveWritten) {
  const auto [chunks, sink_size] = GetParam();
  const quillmoor::dat::FileDescriptor file = quillmoor::testing::memfd_with("");
  OutputWriter out(file.get());
  out.write("header\n");
  std::string expected = "header\n";
  for (std::size_t c = 0; c < chunks; ++c) expected += chunk_text(c);

  write_chunks_in_order(out, chunks, sink_size, [](std::size_t chunk, OutputWriter& sink) {
    // A chunk written in pieces, as rows are.
    const std::string text = chunk_text(chunk);
    for (std::size_t at = 0; at < text.size(); at += 7)
      sink.write(std::string_view(text).substr(at, 7));
    return !sink.failed();
  });
  out.write("note\n");
  ASSERT_TRUE(out.flush());
  EXPECT_EQ(contents(file.get()), expected + "note\n");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChunkRelayOrder,
                         ::testing::Values(OrderCase{0, 64}, OrderCase{1, 64}, OrderCase{2, 64},
                                           OrderCase{3, 16}, OrderCase{500, 1024},
                                           OrderCase{500, 16}),
                         [](const auto& info) {
                           return "chunks" + std::to_string(info.param.chunks) + "_sink" +
                                  std::to_string(info.param.sink_size);
                         });

// A chunk that says stop is the last whose output is written, on whichever thread it ran.
TEST(ChunkRelay, NothingAfterTheChunkThatStops) {
  for (const std::size_t stop_at :
       {std::size_t{0}, std::size_t{1}, std::size_t{6}, std::size_t{7}}) {
    const quillmoor::dat::FileDescriptor file = quillmoor::testing::memfd_with("");
    OutputWriter out(file.get());
    std::string expected;
    for (std::size_t c = 0; c <= stop_at; ++c) expected += chunk_text(c);
    write_chunks_in_order(out, 100, 1024, [stop_at](std::size_t chunk, OutputWriter& sink) {
      sink.write(chunk_text(chunk));
      return chunk != stop_at;
    });
    ASSERT_TRUE(out.flush());
    EXPECT_EQ(contents(file.get()), expected) << "stopped at chunk " << stop_at;
  }
}

// The first failed write ends the work and is the error `out` reports; later chunks are not made.
TEST(ChunkRelay, AWriteErrorStopsTheWorkAndReachesOut) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  const quillmoor::dat::FileDescriptor file(fd);
  OutputWriter out(fd);
  std::atomic<std::size_t> made{0};
  write_chunks_in_order(out, 10000, 64, [&made](std::size_t chunk, OutputWriter& sink) {
    ++made;
    sink.write(chunk_text(chunk));
    return !sink.failed();
  });
  EXPECT_TRUE(out.failed());
  auto flushed = out.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "No space left on device (os error 28)");
  EXPECT_LT(made.load(), 10u);
}

}  // namespace
}  // namespace mimecat
