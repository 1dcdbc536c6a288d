/*
 * Checks on real kernel pipes that a pipe's buffer can be widened, and that its reader can be
 * shown the end of the output while the writer's descriptor stays open. The widening tests compare
 * the size returned with what fcntl reports and with the limit read from /proc, and skip or loosen
 * a check where that limit or the user's privilege decides the result. The ending tests need the
 * descriptor passed in to be the last writer, so the original write end is closed first. Files and
 * other descriptors that are no pipe go through the same calls and must be left as they were.
 */
#include "quillmoor_dat/pipe_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_testing/memfd.h"

namespace quillmoor::dat {
namespace {

// A failed pipe2 leaves both members as default-made descriptors, so the tests assert that
// write_end.get() is not negative before they go on.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_end = FileDescriptor(fds[0]);
      write_end = FileDescriptor(fds[1]);
    }
  }
  FileDescriptor read_end;
  FileDescriptor write_end;
};

int pipe_size(const FileDescriptor& fd) { return ::fcntl(fd.get(), F_GETPIPE_SZ); }

// Gives 0 when the file cannot be opened or holds no number; the callers take 0 as "limit
// unknown".
std::size_t pipe_max_size() {
  std::FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r");
  unsigned long size = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &size) != 1) size = 0;
    std::fclose(f);
  }
  return size;
}

TEST(WidenPipe, RaisesAPipeButNeverLowersIt) {
  Pipe pipe;
  ASSERT_GE(pipe.write_end.get(), 0);
  const int before = pipe_size(pipe.write_end);
  ASSERT_GT(before, 0);

  const std::size_t wanted = 2 * static_cast<std::size_t>(before);
  const auto raised = widen_pipe(pipe.write_end.get(), wanted);
  ASSERT_TRUE(raised);
  EXPECT_EQ(*raised, static_cast<std::size_t>(pipe_size(pipe.write_end)));
  // The exact size is expected just where the limit leaves room for it; elsewhere the check
  // against fcntl above has to do.
  if (pipe_max_size() >= wanted) {
    EXPECT_EQ(*raised, wanted);
  }

  // 4096 is no more than the widened size, so this call must report the present size and change
  // nothing.
  const auto again = widen_pipe(pipe.write_end.get(), 4096);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *raised);
  EXPECT_EQ(pipe_size(pipe.write_end), static_cast<int>(*raised));
}

// Asking beyond what a user may have gets the most a user may have, not the pipe as it was.
TEST(WidenPipe, BeyondTheSystemsLimitGetsTheLimit) {
  if (::geteuid() == 0) GTEST_SKIP() << "privileged: the limit does not apply";
  const std::size_t most = pipe_max_size();
  if (most == 0) GTEST_SKIP() << "no /proc/sys/fs/pipe-max-size";
  Pipe pipe;
  ASSERT_GE(pipe.write_end.get(), 0);
  if (static_cast<std::size_t>(pipe_size(pipe.write_end)) >= most) GTEST_SKIP() << "at the limit";
  EXPECT_EQ(widen_pipe(pipe.write_end.get(), 4 * most), most);
}

TEST(WidenPipe, LeavesWhatIsNoPipeAlone) {
  const FileDescriptor file = quillmoor::testing::memfd_with("abc");
  EXPECT_FALSE(widen_pipe(file.get(), 1 << 20));
  const FileDescriptor null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(null.get(), 0);
  EXPECT_FALSE(widen_pipe(null.get(), 1 << 20));
  EXPECT_FALSE(widen_pipe(-1, 1 << 20));
}

// The reader sees the end while the writer's descriptor stays open, and writing to it still works.
TEST(EndPipeOutput, TheReaderSeesTheEndAndTheDescriptorStaysUsable) {
  Pipe pipe;
  ASSERT_GE(pipe.write_end.get(), 0);
  ASSERT_TRUE(write_all(pipe.write_end.get(), "last rows\n"));
  // A second descriptor for the same write end. Once the first is closed, this one alone keeps the
  // pipe open for writing.
  const FileDescriptor output(::dup(pipe.write_end.get()));
  ASSERT_GE(output.get(), 0);
  pipe.write_end = FileDescriptor();

  end_pipe_output(output.get());
  std::string got(64, '\0');
  ASSERT_EQ(::read(pipe.read_end.get(), got.data(), got.size()), 10);
  EXPECT_EQ(got.substr(0, 10), "last rows\n");
  // A read of 0 is the end of the pipe. With a writer still attached to the empty pipe, this read
  // would block instead.
  EXPECT_EQ(::read(pipe.read_end.get(), got.data(), got.size()), 0);
  EXPECT_TRUE(write_all(output.get(), "after the end\n"));
}

TEST(EndPipeOutput, LeavesAFileInPlace) {
  const FileDescriptor file = quillmoor::testing::memfd_with("rows\n");
  end_pipe_output(file.get());
  ASSERT_TRUE(write_all(file.get(), "more\n"));
  std::string got(16, '\0');
  // 5 bytes and 5 more make 10: the file was neither replaced nor rewound. pread reads from the
  // start without moving the position that the write used.
  ASSERT_EQ(::pread(file.get(), got.data(), got.size(), 0), 10);
  EXPECT_EQ(got.substr(0, 10), "rows\nmore\n");
}

}  // namespace
}  // namespace quillmoor::dat
