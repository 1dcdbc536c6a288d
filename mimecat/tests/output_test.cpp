/*
 * Checks that the output writer gathers small writes, keeps the byte order when its buffer
 * overflows and remembers a failed write. Each test gives it a real descriptor (a pipe, an
 * in-memory file or /dev/full) and looks at what arrived there or at the error that flush()
 * returns.
 */
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_testing/memfd.h"

namespace mimecat {
namespace {

TEST(OutputWriter, HoldsSmallOutputUntilFlush) {
  int ends[2];
  // Non-blocking, so that reading the still empty pipe returns -1 instead of hanging the test.
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
  const quillmoor::dat::FileDescriptor read_end(ends[0]), write_end(ends[1]);
  OutputWriter out(write_end.get());
  for (int i = 0; i < 100; ++i) out.write("row => pose => other\n");
  char byte;
  EXPECT_EQ(::read(read_end.get(), &byte, 1), -1);  // nothing written yet: one write() at the end
  ASSERT_TRUE(out.flush());
  std::string got(4096, '\0');
  // 100 rows of 21 bytes each.
  EXPECT_EQ(::read(read_end.get(), got.data(), got.size()), 2100);
}

TEST(OutputWriter, KeepsOrderAcrossFullBuffers) {
  const quillmoor::dat::FileDescriptor file = quillmoor::testing::memfd_with("");
  const int fd = file.get();
  OutputWriter out(fd);
  std::string expected;
  const std::string chunk(1000, 'x');
  const std::string huge(3 * OutputWriter::kBufferSize, 'y');
  for (int i = 0; i < 100; ++i) {
    out.write_decimal(static_cast<std::uint64_t>(i));
    out.write(chunk);
    out.write_all({"|", chunk, std::to_string(i), "\n"});  // some rows straddle a full buffer
    expected += std::to_string(i) + chunk + "|" + chunk + std::to_string(i) + "\n";
  }
  // Three buffers long, so it cannot be held whole; the bytes already waiting must still come out
  // before it.
  out.write(huge);
  out.write_all({"<", huge, ">"});
  out.write("end");
  expected += huge + "<" + huge + ">end";
  ASSERT_TRUE(out.flush());
  // One byte of room to spare makes surplus output show up as a wrong count.
  std::string got(expected.size() + 1, '\0');
  EXPECT_EQ(::pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(expected.size()));
  got.resize(expected.size());
  EXPECT_EQ(got, expected);
}

TEST(OutputWriter, FirstErrorSticks) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  const quillmoor::dat::FileDescriptor file(fd);
  OutputWriter out(fd);
  // One byte more than the buffer holds forces a write, and so the error, before flush() is
  // called.
  out.write(std::string(OutputWriter::kBufferSize + 1, 'x'));
  EXPECT_TRUE(out.failed());
  auto flushed = out.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace mimecat
