// How an operating-system error is shown: the words and the number Linux gives it, on every
// system, so that messages and the scripts that match them are the same everywhere.
#pragma once

#include <string>

namespace quillmoor::dat {

struct OsErrorText {
  std::string text;  // "No such file or directory"
  int number;        // 2
};

// For an errno value of this system's C library.
[[nodiscard]] OsErrorText os_error_text(int code);

}  // namespace quillmoor::dat
