/*
 * Gives a test a temporary folder and runs the built binary in it as a child process. SetUp has to
 * come before path or run, which build on dir_, the folder's path; TearDown drops the folder. Both
 * run overloads end in run_command, while run_stopped forks by itself, as it must signal a child
 * that still waits for input.
 */
#include "qetpack_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace qetpack::testing {

namespace fs = std::filesystem;

void QetpackTest::SetUp() {
  temp_.emplace();
  dir_ = temp_->path();
}

void QetpackTest::TearDown() { temp_.reset(); }

RunResult QetpackTest::run(std::vector<std::string> args, bool closed_stdout) const {
  Invocation invocation{std::move(args)};
  invocation.stdout_reader_gone = closed_stdout;
  return run(std::move(invocation));
}

RunResult QetpackTest::run(Invocation invocation) const {
  invocation.inherit_env = true;
  invocation.argv0 = "qetpack";
  // An empty name stays empty instead of becoming the folder's own path.
  if (!invocation.stdout_file.empty())
    invocation.stdout_file = (dir_ / invocation.stdout_file).string();
  return quillmoor::testing::run_command(QETPACK_PATH, dir_.string(), std::move(invocation));
}

int QetpackTest::run_stopped(const std::vector<const char*>& args, int signal) const {
  int feed[2];
  if (::pipe2(feed, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv = {const_cast<char*>("qetpack")};
  for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(feed[0], STDIN_FILENO) < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(126);
    ::execv(QETPACK_PATH, argv.data());
    ::_exit(127);
  }
  ::close(feed[0]);
  const bool fed = ::write(feed[1], "partial", 7) == 7;
  ::poll(nullptr, 0, 300);
  ::kill(pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(feed[1]);
  return fed ? status : -1;
}

}  // namespace qetpack::testing
