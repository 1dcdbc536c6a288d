// Runs a program as a child process and collects what it prints, for tests of the built commands.
#pragma once

#include <sys/resource.h>  // rlimit

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmoor::testing {

// Where the child's standard output goes.
enum class ChildStdout {
  Pipe,      // read into ChildResult::out
  Terminal,  // a pseudo-terminal; out gets what it showed (newlines as "\r\n")
  Null,      // /dev/null; out stays empty
};

// Fields are only ever added at the end: callers use designated initializers.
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
  // Fed to the child's standard input through a pipe while its output is read; a child that stops
  // reading early just closes the pipe. Nothing: /dev/null.
  std::optional<std::string> stdin_bytes = {};
  // The two pipe options above apply only to ChildStdout::Pipe.
  ChildStdout stdout_to = ChildStdout::Pipe;
  // Signals the child starts with ignored, e.g. SIGXFSZ, so that a write past RLIMIT_FSIZE fails
  // with EFBIG instead of killing the child.
  std::vector<int> ignored_signals = {};
  // When set, the child's standard output is this file, created or emptied; stdout_to is ignored.
  std::string stdout_file = {};
};

struct ChildResult {
  int status;  // exit status, or 128 + the signal that ended it; -1 when it could not be started
  std::string out;
  std::string err;
  long peak_rss_kib = 0;  // the child's largest resident set, as wait4 reports it
};

// One run of a built command as a test asks for it: the arguments and what the run meets.
struct Invocation {
  std::vector<std::string> args = {};  // after argv[0]
  std::string argv0 = {};              // empty: the program's file name
  std::vector<std::string> env = {};   // exactly the child's environment, unless inherit_env
  bool stdout_reader_gone = false;     // as in ChildRun
  bool inherit_env = false;            // ours instead of env
  std::optional<std::string> stdin_bytes = {};
  ChildStdout stdout_to = ChildStdout::Pipe;
  std::string stdout_file = {};  // as in ChildRun
  bool slow_nonblocking_stdout = false;
  std::vector<std::pair<int, rlimit>> limits = {};  // setrlimit(resource, value) in the child
};

// Runs `program` in `cwd` as `invocation` asks.
ChildResult run_command(const std::string& program, const std::string& cwd, Invocation invocation);

// Whether a pseudo-terminal can be opened here: a chroot or container without /dev/pts has none,
// and a test that needs ChildStdout::Terminal skips there.
bool can_open_terminal();

// Standard output and error are read together (and standard input fed) until all close, so none
// can fill up and stall the others. Waits for the child to end.
ChildResult run_child(const ChildRun& run);

}  // namespace quillmoor::testing
