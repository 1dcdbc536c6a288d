#include "system/os_error_text.h"

#include <cstring>

namespace quillmoor::dat {

OsErrorText os_error_text(int code) {
  char buf[256];
  // GNU strerror_r: may return a static string instead of filling buf.
  return OsErrorText{::strerror_r(code, buf, sizeof buf), code};
}

}  // namespace quillmoor::dat
