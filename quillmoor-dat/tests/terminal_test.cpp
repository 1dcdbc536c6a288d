/*
 * Checks is_terminal() on descriptors that must give false, kNoFile among them, then on a
 * pseudo-terminal opened for the test, so no real terminal is needed.
 */
#include "quillmoor_dat/terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quillmoor_testing/temp_dir.h"

namespace quillmoor::dat {
namespace {

// Colour follows this: a file, a pipe or /dev/null (output sent away) is no terminal.
TEST(IsTerminal, OnlyATerminalIsOne) {
  testing::TempDir dir;
  const FileDescriptor file(::open(dir.write("file", "").c_str(), O_RDONLY | O_CLOEXEC));
  const FileDescriptor null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const FileDescriptor read_end(ends[0]);
  const FileDescriptor write_end(ends[1]);
  for (const NativeFile f : {file.get(), null.get(), write_end.get(), kNoFile})
    EXPECT_FALSE(is_terminal(f)) << f;

  // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
  const FileDescriptor controller(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  // unlockpt() has to succeed before the other side can be opened by name; where a step fails,
  // only the positive check is skipped.
  if (!controller.is_open() || ::grantpt(controller.get()) != 0 ||
      ::unlockpt(controller.get()) != 0) {
    GTEST_SKIP() << "no pseudo-terminal here";
  }
  const FileDescriptor terminal(::open(::ptsname(controller.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal.is_open());
  EXPECT_TRUE(is_terminal(terminal.get()));
}

}  // namespace
}  // namespace quillmoor::dat
