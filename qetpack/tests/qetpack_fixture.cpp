/*
 * Gives a test a temporary folder from SetUp to TearDown and runs qetpack inside it; both forms of
 * run() end in the one that takes an Invocation.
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
  invocation.inherit_env = true;
  invocation.argv0 = "qetpack";
  // A relative name lands in the test's folder; an absolute one stays as given.
  if (!invocation.stdout_file.empty())
    invocation.stdout_file = (dir_ / invocation.stdout_file).string();
  return quillmoor::testing::run_command(QETPACK_PATH, dir_.string(), std::move(invocation));
}

}  // namespace qetpack::testing
