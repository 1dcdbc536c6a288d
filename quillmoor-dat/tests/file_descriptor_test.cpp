#include "quillmoor_dat/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quillmoor_testing/must.h"
#include "quillmoor_testing/temp_dir.h"

namespace quillmoor::dat {
namespace {

using testing::must;
using testing::slurp;
using testing::TempDir;

std::string_view text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Without waiting a FIFO with no writer opens at once (the archive reader then reports what it
// reads); a missing file is the system's error.
TEST(OpenForReading, NeverWaitsForAFifoWhenToldNot) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(must(open_for_reading(fifo, Blocking::No)).is_open());
  dir.write("file", "bytes");
  std::array<char, 8> out;
  const auto file = must(open_for_reading(dir.file("file"), Blocking::Wait));
  EXPECT_EQ(must(read_some(file.get(), out)), 5u);
  EXPECT_EQ(must(read_some(file.get(), out)), 0u);
  const auto missing = open_for_reading(dir.file("gone"), Blocking::Wait);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

// Positional reads and writes leave the file's position alone, so readers and the writer's header
// can share a descriptor with a stream at its position.
TEST(PositionalIo, LeavesThePositionAlone) {
  TempDir dir;
  const std::string path = dir.write("file", "0123456789");
  const FileDescriptor file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(file.is_open());
  ASSERT_EQ(::lseek(file.get(), 3, SEEK_SET), 3);
  std::array<std::byte, 4> four;
  EXPECT_EQ(must(read_at(file.get(), four, 8)), 2u);  // short at the end
  EXPECT_EQ(text(std::span(four).first(2)), "89");
  EXPECT_EQ(must(read_at(file.get(), four, 10)), 0u);
  ASSERT_TRUE(write_all_at(file.get(), "ab", 5));
  ASSERT_TRUE(write_all(file.get(), "X"));
  EXPECT_EQ(slurp(path), "012X4ab789");
}

TEST(CopySome, CopiesFromOnePositionToTheOther) {
  TempDir dir;
  const FileDescriptor from(
      ::open(dir.write("from", "skip:payload").c_str(), O_RDONLY | O_CLOEXEC));
  const std::string to_path = dir.write("to", "head:");
  const FileDescriptor to(::open(to_path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(from.get(), 5, SEEK_SET), 5);
  ASSERT_EQ(::lseek(to.get(), 5, SEEK_SET), 5);
  std::size_t copied = 0;
  for (;;) {
    const auto n = copy_some(from.get(), to.get(), 4);
    if (!n) GTEST_SKIP() << "no copy between files here: " << n.error().message();
    if (*n == 0) break;
    EXPECT_LE(*n, 4u);
    copied += *n;
  }
  EXPECT_EQ(copied, 7u);
  EXPECT_EQ(slurp(to_path), "head:payload");
}

TEST(AnonymousFile, HoldsWhatIsWrittenUnderNoName) {
  auto file = must(anonymous_file("test"));
  ASSERT_TRUE(write_all(file.get(), "abc"));
  EXPECT_EQ(must(file_length(file)), 3u);
  std::array<std::byte, 3> back;
  ASSERT_TRUE(read_exact_at(file, back, 0));
  EXPECT_EQ(text(back), "abc");
}

}  // namespace
}  // namespace quillmoor::dat
