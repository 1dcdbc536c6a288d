/*
 * Gives each test its own temporary folder and turns an Invocation into one run_child call, which
 * starts the binary there. The argument-list overload of run only fills in an Invocation and
 * passes it on to the other.
 */
#include "qetpack_fixture.h"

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
  std::vector<std::string> argv = std::move(invocation.args);
  // argv[0] is a plain name, since the file to start is passed separately as .program.
  argv.insert(argv.begin(), "qetpack");
  std::vector<std::pair<int, rlimit>> limits;
  if (invocation.file_size_limit) {
    limits.emplace_back(RLIMIT_FSIZE,
                        rlimit{*invocation.file_size_limit, *invocation.file_size_limit});
  }
  // An empty stdout_file stays empty, because joining it to dir_ would give the folder's own path.
  return quillmoor::testing::run_child(
      {.program = QETPACK_PATH,
       .argv = std::move(argv),
       .cwd = dir_.string(),
       .stdout_reader_gone = invocation.stdout_reader_gone,
       .slow_nonblocking_stdout = invocation.slow_stdout_reader,
       .limits = std::move(limits),
       .stdin_bytes = std::move(invocation.stdin_bytes),
       .stdout_to = invocation.stdout_to,
       .stdout_file = invocation.stdout_file.empty() ? std::string()
                                                     : (dir_ / invocation.stdout_file).string()});
}

}  // namespace qetpack::testing
