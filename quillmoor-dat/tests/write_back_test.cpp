#include "system/write_back.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_testing/temp_dir.h"

namespace quillmoor::dat {
namespace {

using quillmoor::testing::TempDir;

// A writer calls it on whatever it writes to: a file keeps its bytes, a pipe says no.
TEST(StartWriteBack, AFileTakesItAndKeepsItsBytesAPipeRefuses) {
  TempDir dir;
  const std::string path = dir.write("f", "");
  const FileDescriptor file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  const std::string bytes(100'000, 'w');
  ASSERT_TRUE(write_all(file.get(), bytes));
  EXPECT_TRUE(start_write_back(file.get(), 0, bytes.size()));
  EXPECT_TRUE(start_write_back(file.get(), 50'000, 1'000'000));  // past the end
  std::string back(bytes.size(), '\0');
  EXPECT_EQ(::pread(file.get(), back.data(), back.size(), 0), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(back, bytes);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const FileDescriptor in(ends[0]), out(ends[1]);
  EXPECT_FALSE(start_write_back(out.get(), 0, 10));
}

}  // namespace
}  // namespace quillmoor::dat
