// Process-wide settings a program makes at its start, and its ways of ending early.
#pragma once

#include <cstddef>

namespace quillmoor::dat {

// A reader that went away, or a file size limit, comes back as a failed write (EPIPE, EFBIG)
// that the program reports, instead of a signal that ends it silently.
void report_broken_pipe_and_size_limit_as_errors() noexcept;

// Ends the process as a write to a closed pipe would have, had that not been turned into an error:
// for a program whose reader went away and that ends as quietly as other filters do.
void end_as_broken_pipe() noexcept;

// Stopping the program (Ctrl-C, a kill, a closed terminal) first removes what replacements not yet
// committed left, then ends it as the stop asked. A stop the launcher ignores stays ignored.
void remove_unfinished_files_when_stopped() noexcept;

// Ends the process now with `status`: no destructors, no buffered output, nothing that allocates.
[[noreturn]] void exit_now(int status) noexcept;

// The stack of threads started from now on; best effort.
void set_default_thread_stack(std::size_t bytes) noexcept;

}  // namespace quillmoor::dat
