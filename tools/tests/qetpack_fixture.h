// Runs the built qetpack in a temporary folder and collects what it printed and how it ended.
#pragma once

#include <sys/resource.h>  // rlim_t

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quillmoor_testing/child_process.h"
#include "quillmoor_testing/temp_dir.h"

namespace qetpack::testing {

struct Invocation {
  using Stdout = quillmoor::testing::ChildStdout;

  explicit Invocation(std::vector<std::string> arguments) : args(std::move(arguments)) {}

  std::vector<std::string> args;
  std::optional<std::string> stdin_bytes;  // fed through a pipe; nothing: /dev/null
  Stdout stdout_to = Stdout::Pipe;
  bool stdout_reader_gone = false;  // a pipe whose reading end is already closed
  // RLIMIT_FSIZE; qetpack itself must turn SIGXFSZ into a failed write.
  std::optional<rlim_t> file_size_limit;
  std::string stdout_file;  // in the temporary folder; empty: stdout_to says where
  // A one-page O_NONBLOCK pipe, read only once it is full: a slow reader behind a launcher.
  bool slow_stdout_reader = false;
};

using RunResult = quillmoor::testing::ChildResult;

using quillmoor::testing::names_in;
using quillmoor::testing::slurp;
using quillmoor::testing::spit;

class QetpackTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path path(std::string_view name) const { return dir_ / name; }
  // `args` run in the temporary folder.
  RunResult run(std::vector<std::string> args, bool closed_stdout = false) const;
  RunResult run(Invocation invocation) const;

  std::optional<quillmoor::testing::TempDir> temp_;
  std::filesystem::path dir_;  // temp_'s
};

}  // namespace qetpack::testing
