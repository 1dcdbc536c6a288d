/*
 * Starts the binary with fork and execve inside a fresh folder per test, and reports its exit
 * status, output and peak memory. run prepares the pipes, the terminal and argv before the fork;
 * the child then wires up its descriptors, folder and limits. The parent feeds stdin, waits, and
 * reads the hidden .stdout and .stderr files back through slurp. SetUp has to come first, since it
 * sets dir_ and makes SIGPIPE ignored.
 */
#include "qetpack_runner.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>

extern char** environ;

namespace qetpack::testing {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name != ".stdout" && name != ".stderr") names.push_back(std::move(name));
  }
  // directory_iterator gives no fixed order, so sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

void QetpackTest::SetUp() {
  std::signal(SIGPIPE, SIG_IGN);  // feeding stdin to a run that stopped early must not kill the test
  // mkdtemp replaces the X's in place, so pattern must be writable and afterwards holds the real
  // folder name.
  std::string pattern = (fs::temp_directory_path() / "qetpack-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
}

void QetpackTest::TearDown() { fs::remove_all(dir_); }

RunResult QetpackTest::run(std::vector<std::string> args, bool closed_stdout) const {
  Invocation invocation{std::move(args)};
  if (closed_stdout) invocation.stdout_to = Invocation::Stdout::ClosedPipe;
  return run(std::move(invocation));
}

RunResult QetpackTest::run(Invocation invocation) const {
  const fs::path out = path(".stdout"), err = path(".stderr");
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int terminal = -1;
  std::string terminal_name;
  if (invocation.stdin_bytes) {
    EXPECT_EQ(::pipe(in_pipe), 0);
  }
  if (invocation.stdout_to == Invocation::Stdout::ClosedPipe) {
    EXPECT_EQ(::pipe(out_pipe), 0);
  }
  if (invocation.stdout_to == Invocation::Stdout::Terminal) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal, 0);
    EXPECT_EQ(::grantpt(terminal), 0);
    EXPECT_EQ(::unlockpt(terminal), 0);
    // The name is looked up and copied before the fork, as ptsname is not async-signal-safe.
    terminal_name = ::ptsname(terminal);
  }

  std::vector<std::string> argv_text = std::move(invocation.args);
  argv_text.insert(argv_text.begin(), QETPACK_PATH);
  std::vector<char*> argv;
  // These pointers refer into argv_text, so it must not change from here until the exec.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    const auto to = [](int fd, int target) {
      if (fd < 0 || ::dup2(fd, target) < 0) ::_exit(126);
    };
    if (invocation.stdin_bytes) {
      // The child also drops its writing end, or its own copy would keep end of file from ever
      // arriving on stdin.
      to(in_pipe[0], STDIN_FILENO);
      ::close(in_pipe[1]);
    } else {
      to(::open("/dev/null", O_RDONLY), STDIN_FILENO);
    }
    switch (invocation.stdout_to) {
      case Invocation::Stdout::File: to(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO); break;
      case Invocation::Stdout::Null: to(::open("/dev/null", O_WRONLY), STDOUT_FILENO); break;
      case Invocation::Stdout::ClosedPipe:
        ::close(out_pipe[0]);
        to(out_pipe[1], STDOUT_FILENO);
        break;
      case Invocation::Stdout::Terminal: to(::open(terminal_name.c_str(), O_RDWR | O_NOCTTY), STDOUT_FILENO); break;
    }
    to(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    if (invocation.file_size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);
      // The limit covers the .stdout and .stderr files too: with 4096, a write starting at offset
      // 4096 fails. An ignored signal stays ignored across execve.
      rlimit limit{*invocation.file_size_limit, *invocation.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(QETPACK_PATH, argv.data(), environ);
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  if (out_pipe[0] >= 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
  }
  if (invocation.stdin_bytes) {
    ::close(in_pipe[0]);
    std::string_view rest = *invocation.stdin_bytes;
    // A write may take only part: if 65536 of 100000 bytes go, 34464 remain for the next round.
    while (!rest.empty()) {
      const ssize_t n = ::write(in_pipe[1], rest.data(), rest.size());
      if (n <= 0) break;  // the run stopped reading
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in_pipe[1]);
  }
  int wstatus = 0;
  rusage usage{};
  ::wait4(pid, &wstatus, 0, &usage);
  if (terminal >= 0) ::close(terminal);
  const bool to_file = invocation.stdout_to == Invocation::Stdout::File;
  // An exit with 3 gives 3 and death by a signal gives -1; 126 can mean that the child's setup
  // failed, 127 that execve did.
  return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, to_file ? slurp(out) : "", slurp(err), usage.ru_maxrss};
}

}  // namespace qetpack::testing
