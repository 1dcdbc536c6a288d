#include "quillmoor_dat/process.h"

#include <windows.h>

#include <cstdlib>

#include "quillmoor_dat/replace_file.h"

namespace quillmoor::dat {
namespace {

// Runs on a thread of its own that the system starts for the event. Returning FALSE hands the
// event on to the default handler, which ends the process as a stop would have.
BOOL WINAPI remove_unfinished_and_end(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      remove_unfinished_files();
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace

// Nothing to do: a write to a pipe whose reader went away fails (ERROR_NO_DATA, which the layer
// reports as EPIPE) instead of ending the process, and there is no file size limit signal.
void report_broken_pipe_and_size_limit_as_errors() noexcept {}

// No signal to end by: the status a shell on Linux shows for a filter ended by a closed pipe, so
// that a script testing for it sees the same.
void end_as_broken_pipe() noexcept { ::_exit(128 + 13); }

// A process started with Ctrl-C ignored is sent no Ctrl-C event, so what the launcher ignores
// stays ignored without a check here.
void remove_unfinished_files_when_stopped() noexcept {
  (void)::SetConsoleCtrlHandler(remove_unfinished_and_end, TRUE);
}

void exit_now(int status) noexcept { ::_exit(status); }

// Threads take the stack size the executable's header reserves. That is address space only,
// committed as the stack grows, so it costs no memory a limit could refuse.
void set_default_thread_stack(std::size_t) noexcept {}

}  // namespace quillmoor::dat
