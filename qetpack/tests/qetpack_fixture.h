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

using quillmoor::testing::Invocation;

using RunResult = quillmoor::testing::ChildResult;

using quillmoor::testing::names_in;
using quillmoor::testing::slurp;
using quillmoor::testing::spit;

class QetpackTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path path(std::string_view name) const { return dir_ / name; }
  // `args` run in the temporary folder, with our environment.
  RunResult run(std::vector<std::string> args, bool closed_stdout = false) const;
  RunResult run(Invocation invocation) const;
  // `args` run with standard input a pipe that gets a few bytes and stays open, so that the run
  // waits there, then stopped by `signal`: what a run leaves when the user stops it midway. The
  // wait status.
  int run_stopped(const std::vector<const char*>& args, int signal) const;

  std::optional<quillmoor::testing::TempDir> temp_;
  std::filesystem::path dir_;  // temp_'s
};

}  // namespace qetpack::testing
