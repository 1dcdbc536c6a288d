#include "quillmoor_testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>  // posix_openpt
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "quillmoor_dat/file_descriptor.h"

extern char** environ;

namespace quillmoor::testing {
namespace {

using dat::FileDescriptor;

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// While alive, a write to a pipe whose reader has gone fails with EPIPE instead of killing the
// test; a SIGPIPE raised meanwhile is consumed unless one was pending before.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlocked() {
    const timespec now{};
    if (!was_pending_) {
      while (::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_;
};

// Feeds `input` to `in` and reads `out` and `err` into `out_text` and `err_text` until all three
// are done. Any descriptor may be empty. A reader that stops early ends the feeding, not the run.
void pump(FileDescriptor in, std::string_view input, FileDescriptor out, FileDescriptor err,
          std::string& out_text, std::string& err_text) {
  if (input.empty()) in = FileDescriptor();
  if (in.get() >= 0) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  std::array<FileDescriptor, 3> owned = {std::move(in), std::move(out), std::move(err)};
  std::array<pollfd, 3> fds = {
      {{owned[0].get(), POLLOUT, 0}, {owned[1].get(), POLLIN, 0}, {owned[2].get(), POLLIN, 0}}};
  const std::array<std::string*, 3> sinks = {nullptr, &out_text, &err_text};
  const auto done = [&](std::size_t i) {
    owned[i] = FileDescriptor();
    fds[i].fd = -1;
  };
  while (std::any_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd >= 0; })) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      const ssize_t n =
          ::write(fds[0].fd, input.data(), std::min<std::size_t>(input.size(), 1 << 16));
      if (n > 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        input = {};  // the child stopped reading
      }
      if (input.empty()) done(0);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // a terminal whose last writer has gone says EIO
        done(i);
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
}

// Returns once the pipe holds a page or its writers have gone, and a moment later, so that the
// writer meets a full pipe.
void wait_until_full(int fd) {
  for (;;) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued >= 4096) break;
    pollfd hangup{fd, 0, 0};
    if (::poll(&hangup, 1, 1) > 0) break;
  }
  ::poll(nullptr, 0, 100);
}

// Both ends of a new pipe, or false.
bool make_pipe(FileDescriptor& read_end, FileDescriptor& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end = FileDescriptor(ends[0]);
  write_end = FileDescriptor(ends[1]);
  return true;
}

// A pseudo-terminal: the side the parent reads and the side the child writes, or false. The child
// side is opened here, before the fork, so the parent's reads cannot see a terminal that nobody
// has opened yet.
bool make_terminal(FileDescriptor& parent_side, FileDescriptor& child_side) {
  parent_side = FileDescriptor(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  char name[128];
  if (parent_side.get() < 0 || ::grantpt(parent_side.get()) != 0 ||
      ::unlockpt(parent_side.get()) != 0 ||
      ::ptsname_r(parent_side.get(), name, sizeof name) != 0) {
    return false;
  }
  child_side = FileDescriptor(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  return child_side.get() >= 0;
}

}  // namespace

bool can_open_terminal() {
  FileDescriptor parent_side, child_side;
  return make_terminal(parent_side, child_side);
}

ChildResult run_child(const ChildRun& run) {
  std::vector<std::string> argv_strings = run.argv;
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<std::string> env_strings = run.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp = c_strings(env_strings);
  const auto failed = [](const char* what) { return ChildResult{-1, "", what, 0}; };

  // The child's ends (stdin, stdout, stderr) and the parent's.
  FileDescriptor child_in, child_out, child_err, feed, out, err;
  if (run.stdin_bytes) {
    if (!make_pipe(child_in, feed)) return failed("pipe failed");
  } else {
    child_in = FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  switch (run.stdout_to) {
    case ChildStdout::Pipe:
      if (!make_pipe(out, child_out)) return failed("pipe failed");
      if (run.stdout_reader_gone) out = FileDescriptor();
      if (run.slow_nonblocking_stdout) {
        // Best effort: a larger pipe only takes longer to fill.
        ::fcntl(child_out.get(), F_SETPIPE_SZ, 4096);
        ::fcntl(child_out.get(), F_SETFL, ::fcntl(child_out.get(), F_GETFL) | O_NONBLOCK);
      }
      break;
    case ChildStdout::Terminal:
      if (!make_terminal(out, child_out)) return failed("pseudo-terminal failed");
      break;
    case ChildStdout::Null:
      child_out = FileDescriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      break;
  }
  if (!run.stdout_file.empty()) {
    out = FileDescriptor();
    child_out = FileDescriptor(
        ::open(run.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  }
  if (!make_pipe(err, child_err)) return failed("pipe failed");
  if (child_in.get() < 0 || child_out.get() < 0) return failed("open /dev/null failed");

  // fork rather than posix_spawn: limits must be set in the child, between fork and exec. The
  // child calls only async-signal-safe functions.
  char** child_env = run.env ? envp.data() : environ;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(child_in.get(), STDIN_FILENO) < 0 || ::dup2(child_out.get(), STDOUT_FILENO) < 0 ||
        ::dup2(child_err.get(), STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    if (!run.cwd.empty() && ::chdir(run.cwd.c_str()) != 0) ::_exit(126);
    for (const auto& [resource, value] : run.limits) {
      if (::setrlimit(resource, &value) != 0) ::_exit(126);
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (const int signal : run.ignored_signals) {
      if (::sigaction(signal, &ignore, nullptr) != 0) ::_exit(126);
    }
    ::execve(run.program.c_str(), argv.data(), child_env);
    ::_exit(127);
  }
  child_in = FileDescriptor();
  child_out = FileDescriptor();
  child_err = FileDescriptor();
  if (pid < 0) return failed("fork failed");

  ChildResult result{-1, "", "", 0};
  if (run.slow_nonblocking_stdout && out.get() >= 0) wait_until_full(out.get());
  {
    const SigpipeBlocked quiet_feed;
    pump(std::move(feed), run.stdin_bytes.value_or(""), std::move(out), std::move(err), result.out,
         result.err);
  }
  int wait_status = 0;
  rusage usage{};
  while (::wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  result.peak_rss_kib = usage.ru_maxrss;
  return result;
}

ChildResult run_command(const std::string& program, const std::string& cwd, Invocation invocation) {
  std::vector<std::string> argv = std::move(invocation.args);
  std::string argv0 = std::move(invocation.argv0);
  if (argv0.empty()) argv0 = program.substr(program.rfind('/') + 1);
  argv.insert(argv.begin(), std::move(argv0));
  return run_child({.program = program,
                    .argv = std::move(argv),
                    .env = invocation.inherit_env
                               ? std::nullopt
                               : std::optional<std::vector<std::string>>(std::move(invocation.env)),
                    .cwd = cwd,
                    .stdout_reader_gone = invocation.stdout_reader_gone,
                    .slow_nonblocking_stdout = invocation.slow_nonblocking_stdout,
                    .limits = std::move(invocation.limits),
                    .stdin_bytes = std::move(invocation.stdin_bytes),
                    .stdout_to = invocation.stdout_to,
                    .stdout_file = std::move(invocation.stdout_file)});
}

}  // namespace quillmoor::testing
