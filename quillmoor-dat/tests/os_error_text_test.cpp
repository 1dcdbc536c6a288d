#include "system/os_error_text.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace quillmoor::dat {
namespace {

// The words and numbers are Linux's on every system; Windows' C library numbers and words these
// otherwise (ELOOP is 114 there, ENOTSUP 129).
TEST(OsErrorText, IsLinuxsOnEverySystem) {
  struct Case {
    int code;
    const char* text;
    int number;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory", 2},
      {EACCES, "Permission denied", 13},
      {EBUSY, "Device or resource busy", 16},
      {EEXIST, "File exists", 17},
      {EINVAL, "Invalid argument", 22},
      {ENOSPC, "No space left on device", 28},
      {ENAMETOOLONG, "File name too long", 36},
      {ELOOP, "Too many levels of symbolic links", 40},
      {EILSEQ, "Invalid or incomplete multibyte or wide character", 84},
      {ENOTSUP, "Operation not supported", 95},
  };
  for (const Case& c : cases) {
    const OsErrorText shown = os_error_text(c.code);
    EXPECT_EQ(shown.text, c.text) << c.code;
    EXPECT_EQ(shown.number, c.number) << c.code;
  }
}

}  // namespace
}  // namespace quillmoor::dat
