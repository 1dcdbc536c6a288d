// Runs the qetpack binary in a temporary folder and collects what it printed and how it ended.
#pragma once

#include <sys/resource.h>  // rlim_t

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qetpack::testing {

struct Invocation {
  explicit Invocation(std::vector<std::string> arguments) : args(std::move(arguments)) {}

  std::vector<std::string> args;
  std::optional<std::string> stdin_bytes;  // fed through a pipe; nothing: /dev/null
  enum class Stdout { File, ClosedPipe, Terminal, Null } stdout_to = Stdout::File;
  std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE, with SIGXFSZ ignored so writes fail with EFBIG
};

struct RunResult {
  int status;  // exit status; -1 when the process did not exit normally
  std::string out;
  std::string err;
  long peak_rss_kib;
};

std::string slurp(const std::filesystem::path& path);
void spit(const std::filesystem::path& path, std::string_view bytes);
// The names in `dir`, sorted, without the runner's own .stdout and .stderr.
std::vector<std::string> names_in(const std::filesystem::path& dir);

class QetpackTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path path(std::string_view name) const { return dir_ / name; }
  // `args` run in the temporary folder, stdout and stderr going to files there.
  RunResult run(std::vector<std::string> args, bool closed_stdout = false) const;
  RunResult run(Invocation invocation) const;

  std::filesystem::path dir_;
};

}  // namespace qetpack::testing
