// Runs a program as a child process and collects what it prints, for tests of the built commands.
#pragma once

#include <sys/resource.h>  // rlimit

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmoor::testing {

struct ChildRun {
  std::string program = {};                          // path of the executable
  std::vector<std::string> argv = {};                // argv[0] included
  std::optional<std::vector<std::string>> env = {};  // exactly this environment; nothing: ours
  std::string cwd = {};                              // empty: ours
  bool stdout_reader_gone = false;  // stdout is a pipe whose reading end is already closed
  // A one-page O_NONBLOCK stdout pipe that is read only once it is full, like a slow reader behind
  // a launcher that set the pipe non-blocking.
  bool slow_nonblocking_stdout = false;
  std::vector<std::pair<int, rlimit>> limits = {};  // setrlimit(resource, value) in the child
};

struct ChildResult {
  int status;  // exit status, or 128 + the signal that ended it; -1 when it could not be started
  std::string out;
  std::string err;
};

// Standard input is /dev/null; standard output and error are read together until both close, so
// neither can fill up and stall the other. Waits for the child to end.
ChildResult run_child(const ChildRun& run);

}  // namespace quillmoor::testing
