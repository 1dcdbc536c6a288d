/*
 * Sets how the process meets signals and how it ends, and the stack size of its threads. The stop
 * signals lead to a handler that clears away unfinished files and then lets the signal's default
 * action end the process.
 */
#include "quillmoor_dat/process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>

#include "quillmoor_dat/replace_file.h"

namespace quillmoor::dat {
namespace {

extern "C" void remove_unfinished_and_end(int signal) {
  remove_unfinished_files_and_stop();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);  // delivered as the handler returns
}

}  // namespace

void report_broken_pipe_and_size_limit_as_errors() noexcept {
  // Ignored, the signals no longer kill: the write fails with EPIPE or EFBIG instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void end_as_broken_pipe() noexcept {
  // The default must come back first, as raising an ignored signal does nothing.
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
}

void remove_unfinished_files_when_stopped() noexcept {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // nohup, a background job
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = remove_unfinished_and_end;
    sigemptyset(&handler.sa_mask);
    ::sigaction(signal, &handler, nullptr);
  }
}

// Skips atexit handlers, static destructors and the flushing of stdio buffers.
void exit_now(int status) noexcept { ::_exit(status); }

void set_default_thread_stack(std::size_t bytes) noexcept {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  // Applies to threads created later without attributes of their own; a refused size leaves the
  // default as it was.
  if (pthread_attr_setstacksize(&attr, bytes) == 0) (void)pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

}  // namespace quillmoor::dat
