#include "ordered_chunks.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_testing/counters.h"
#include "quillmoor_testing/memfd.h"

namespace mimecat {
namespace {

std::string read_back(int fd) {
  std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  return text;
}

// Chunk i's bytes: its number, then filler of a size that varies from chunk to chunk; every
// seventh is larger than a writer's buffer, so that its thread waits for its turn mid-chunk.
std::string chunk_text(std::size_t i) {
  const std::size_t size = i % 7 == 3 ? 2 * OutputWriter::kBufferSize + 11 : (i * 977) % 5000;
  return "<" + std::to_string(i) + ">" + std::string(size, static_cast<char>('a' + i % 26));
}

struct OrderCase {
  const char* name;
  std::size_t chunks;
  unsigned threads;
  bool refused = false;  // the system gives no thread: all on the caller's
};

class ChunksInOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(ChunksInOrder, WritesWhatOneThreadWould) {
  const OrderCase& c = GetParam();
  std::optional<quillmoor::testing::ThreadRefusal> refusal;
  if (c.refused) refusal.emplace();
  const quillmoor::dat::FileDescriptor file = quillmoor::testing::memfd_with("");
  OutputWriter out(file.get());
  out.write("head\n");
  std::string expected = "head\n";
  for (std::size_t i = 0; i < c.chunks; ++i) expected += chunk_text(i);

  std::vector<std::atomic<int>> made(c.chunks);
  write_chunks_in_order(out, c.chunks, c.threads, [&made](std::size_t chunk, OutputWriter& w) {
    ++made[chunk];
    w.write(chunk_text(chunk));
  });
  out.write("tail\n");
  ASSERT_TRUE(out.flush());
  EXPECT_EQ(read_back(file.get()), expected + "tail\n");
  for (std::size_t i = 0; i < c.chunks; ++i) EXPECT_EQ(made[i], 1) << "chunk " << i;
}

const OrderCase kOrderCases[] = {
    {"None", 0, 2},
    {"One", 1, 2},
    {"TwoChunks", 2, 2},
    {"OddCount", 101, 2},
    {"EvenCount", 200, 2},
    {"OneThread", 101, 1},
    {"ThreadsRefused", 101, 2, true},
};
INSTANTIATE_TEST_SUITE_P(All, ChunksInOrder, testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The helper thread's write fails first (the first chunk is empty): the error reaches `out`, and
// neither thread goes on making chunks.
TEST(ChunksInOrderFailure, HelpersWriteErrorStopsBothAndIsReported) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  const quillmoor::dat::FileDescriptor file(fd);
  OutputWriter out(fd);
  std::atomic<std::size_t> made{0};
  constexpr std::size_t kChunks = 1000;
  write_chunks_in_order(out, kChunks, 2, [&made](std::size_t chunk, OutputWriter& w) {
    ++made;
    if (chunk > 0) w.write("x");
  });
  EXPECT_TRUE(out.failed());
  EXPECT_LT(made.load(), 10u);
  const auto flushed = out.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "No space left on device (os error 28)");
}

// An exception on either thread ends the run without a hang and reaches the caller; nothing after
// the failed chunk is written.
TEST(ChunksInOrderFailure, ExceptionFromEitherThreadIsRethrown) {
  for (const std::size_t failing : {std::size_t{3}, std::size_t{4}}) {
    const quillmoor::dat::FileDescriptor file = quillmoor::testing::memfd_with("");
    OutputWriter out(file.get());
    EXPECT_THROW(write_chunks_in_order(out, 50, 2,
                                       [failing](std::size_t chunk, OutputWriter& w) {
                                         if (chunk == failing) throw std::runtime_error("boom");
                                         w.write(std::to_string(chunk) + ",");
                                       }),
                 std::runtime_error);
    const std::string written = read_back(file.get());
    EXPECT_EQ(written, std::string("0,1,2,3,").substr(0, written.size())) << "failing " << failing;
  }
}

// Real time: a thread held to the one CPU that a higher-priority task keeps busy never runs there,
// and the run would wait for as long as that task spins. The second thread must stay free to go
// where it can run. Needs two CPUs and the right to real-time scheduling.
TEST(ChunksInOrderPlacement, SecondThreadIsNeverHeldToABusyCpu) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int here = sched_getcpu();
  int busy = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && busy < 0; ++cpu) {
    if (cpu != here && CPU_ISSET(cpu, &allowed)) busy = cpu;
  }
  if (here < 0 || busy < 0) GTEST_SKIP() << "needs two CPUs";

  constexpr auto kHogFor = std::chrono::seconds(3);
  std::atomic<int> hog_state{0};  // 1: spinning, -1: no real-time scheduling
  std::atomic<bool> hog_stop{false};
  std::thread hog([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(busy, &one);
    const sched_param high{.sched_priority = 50};
    if (sched_setaffinity(0, sizeof one, &one) != 0 ||
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &high) != 0) {
      hog_state = -1;
      return;
    }
    hog_state = 1;
    const auto until = std::chrono::steady_clock::now() + kHogFor;
    while (!hog_stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
    }
  });
  while (hog_state == 0) std::this_thread::yield();
  const sched_param low{.sched_priority = 10};
  if (hog_state < 0 || pthread_setschedparam(pthread_self(), SCHED_FIFO, &low) != 0) {
    hog_stop = true;
    hog.join();
    GTEST_SKIP() << "no real-time scheduling";
  }

  const quillmoor::dat::FileDescriptor file = quillmoor::testing::memfd_with("");
  OutputWriter out(file.get());
  const auto start = std::chrono::steady_clock::now();
  write_chunks_in_order(
      out, 64, 2, [](std::size_t chunk, OutputWriter& w) { w.write(std::to_string(chunk) + ","); });
  const auto took = std::chrono::steady_clock::now() - start;
  const sched_param normal{.sched_priority = 0};
  (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  hog_stop = true;
  hog.join();

  ASSERT_TRUE(out.flush());
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += std::to_string(i) + ",";
  EXPECT_EQ(read_back(file.get()), expected);
  EXPECT_LT(took, std::chrono::seconds(1));
}

}  // namespace
}  // namespace mimecat
