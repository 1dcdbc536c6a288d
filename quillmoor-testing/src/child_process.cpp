#include "quillmoor_testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

extern char** environ;

namespace quillmoor::testing {
namespace {

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds = {{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks = {&out, &err};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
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

}  // namespace

ChildResult run_child(const ChildRun& run) {
  std::vector<std::string> argv_strings = run.argv;
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<std::string> env_strings = run.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp = c_strings(env_strings);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {-1, "", "pipe failed"};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return {-1, "", "pipe failed"};
  }
  if (run.stdout_reader_gone) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  if (run.slow_nonblocking_stdout) {
    ::fcntl(out_pipe[1], F_SETPIPE_SZ, 4096);  // best effort: a larger pipe only takes longer to fill
    ::fcntl(out_pipe[1], F_SETFL, ::fcntl(out_pipe[1], F_GETFL) | O_NONBLOCK);
  }

  // fork rather than posix_spawn: limits must be set in the child, between fork and exec. The
  // child calls only async-signal-safe functions.
  char** child_env = run.env ? envp.data() : environ;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out_pipe[1], STDOUT_FILENO) < 0 ||
        ::dup2(err_pipe[1], STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    if (!run.cwd.empty() && ::chdir(run.cwd.c_str()) != 0) ::_exit(126);
    for (const auto& [resource, value] : run.limits) {
      if (::setrlimit(resource, &value) != 0) ::_exit(126);
    }
    ::execve(run.program.c_str(), argv.data(), child_env);
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ChildResult result{-1, "", ""};
  if (pid < 0) {
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.err = "fork failed";
    return result;
  }
  if (run.slow_nonblocking_stdout && out_pipe[0] >= 0) wait_until_full(out_pipe[0]);
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return result;
}

}  // namespace quillmoor::testing
