// Windows' error codes as the POSIX errors of the same meaning, so that messages, and the checks
// made on them (a missing file, exhaustion), are the same on both systems.
#pragma once

#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

// The errno value for a GetLastError() code; EIO for one with no close match.
[[nodiscard]] int errno_from_windows(unsigned long code) noexcept;
// IoError::from_errno(errno_from_windows(GetLastError())).
[[nodiscard]] IoError last_windows_error();

}  // namespace quillmoor::dat
