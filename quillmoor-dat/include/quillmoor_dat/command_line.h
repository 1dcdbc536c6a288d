// The program's arguments, as UTF-8 wherever the system keeps them in another form.
#pragma once

#include <string>
#include <vector>

namespace quillmoor::dat {

// argv[0] and the arguments, from main's own. On POSIX they are argv's bytes as they are. On
// Windows main's argv is in the local code page, which loses what it cannot hold, so they come from
// the UTF-16 command line instead; an unpaired surrogate there becomes bytes that are not UTF-8
// (as a name of such bytes is on Linux), so it is reported rather than silently replaced.
[[nodiscard]] std::vector<std::string> command_line(int argc, char** argv);

}  // namespace quillmoor::dat
