// How a qetpack run meets the outside: exit statuses, standard output, inputs and output files.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "quillmoor_content/chain_error.h"
#include "quillmoor_dat/cores.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/file_status.h"
#include "quillmoor_dat/io_error.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/terminal.h"
#include "quillmoor_dat/threads.h"

namespace qetpack {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure =
    1;  // a failed run, or check found problems, or which found no entry
inline constexpr int kExitUsage = 2;           // a rejected command line
inline constexpr int kExitDiffer = 1;          // diff: the two sides differ
inline constexpr int kExitTrouble = 2;         // diff: it could not compare, as diff(1) says
inline constexpr int kExitOutputFailed = 101;  // standard output could not be written

// Why a verb stopped: the error report to print and the status to exit with.
struct Failure {
  Failure(quillmoor::content::ChainError e, int s = kExitFailure)
      : error(std::move(e)), status(s) {}  // NOLINT
  quillmoor::content::ChainError error;
  int status;
  std::optional<std::string> hint;  // what to do instead, where that is known
};
// A verb that ran to its end gives its exit status.
using Outcome = tl::expected<int, Failure>;

// `message` over the one cause that led to it.
[[nodiscard]] tl::unexpected<Failure> fail(std::string message, std::string cause);
[[nodiscard]] tl::unexpected<Failure> fail(quillmoor::content::ChainError error);

// Paths are raw bytes; messages show them as text (display_path), "-" as standard input.
std::string shown_input(std::string_view path);

// A name from the file system or an archive (a path, a namespace label) as a line of text output
// shows it: its display text, with each control character written as its bytes, \xHH, and a
// backslash as \\. A name then cannot move a terminal's cursor or start a line of its own, and
// no escaped name reads as another one.
std::string shown_name(std::string_view bytes);

// Standard output, buffered. The first failed write is kept and everything after it dropped; the
// run then ends with status 101. A pipe left non-blocking by a launcher is waited on, not failed.
class Stdout {
 public:
  Stdout() = default;
  Stdout(const Stdout&) = delete;
  Stdout& operator=(const Stdout&) = delete;
  ~Stdout() = default;

  void write(std::string_view bytes);
  void flush();
  bool failed() const noexcept { return error_.has_value(); }
  const std::optional<quillmoor::dat::IoError>& error() const noexcept { return error_; }

 private:
  std::string buffer_;
  std::optional<quillmoor::dat::IoError> error_;
};

using quillmoor::dat::is_terminal;

using quillmoor::dat::available_cores;
using quillmoor::dat::WorkerPool;

// A progress line on a terminal's standard error, once a run has gone on for `first_after`; redrawn
// at most ten times a second and erased before anything else is printed.
class Progress {
 public:
  Progress(bool enabled, std::chrono::milliseconds first_after)
      : enabled_(enabled), first_after_(first_after) {}
  ~Progress() { clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Whether a line is to be drawn now; cheap enough to ask for every item.
  bool due();
  void show(std::string_view line);
  void clear();
  // Bytes per second since the start, as "12.3 MB/s".
  std::string rate(std::uint64_t bytes) const;

 private:
  bool enabled_;
  bool shown_ = false;
  std::chrono::milliseconds first_after_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_;
};

// The same file under any name.
using quillmoor::dat::FileIdentity;
// What `path` names now, following links; nothing when it does not exist.
std::optional<FileIdentity> identity_of(const std::string& path);

struct Input {
  std::string bytes;
  std::optional<FileIdentity> identity;  // of a file; nothing for standard input
};
// All of `path` ("-": standard input), read to its end whatever the file says its size is: pipes,
// FIFOs and /proc files report 0. A file whose size is known beyond `limit` is refused before it
// is read, a stream at its first byte past it; `what` names the limit in that error.
[[nodiscard]] tl::expected<Input, Failure> read_input(const std::string& path, std::uint64_t limit,
                                                      std::string_view what);

// `relative` in `folder` for reading, never leaving the folder, not even through a symbolic link
// (a manifest's entries); the error is the cause, as a message shows it.
[[nodiscard]] tl::expected<quillmoor::dat::FileDescriptor, std::string> open_beneath(
    quillmoor::dat::NativeFile folder, const std::string& relative);
// What open_beneath does where the system refuses openat2 (a seccomp filter, an older kernel): the
// path is walked a part at a time and no symbolic link is followed, not even one that stays inside.
[[nodiscard]] tl::expected<quillmoor::dat::FileDescriptor, std::string> open_beneath_by_parts(
    quillmoor::dat::NativeFile folder, const std::string& relative);

// On standard error, once in a run: the file system of `path` refused a file of ours its mode
// (vfat through FUSE), so the files go without modes, as cp's do.
void warn_mode_refused(std::string_view path, const quillmoor::dat::IoError& why);

// Writes `bytes` to `path` with replace_file, or to standard output for "-".
[[nodiscard]] tl::expected<void, Failure> write_output(const std::string& path,
                                                       std::string_view bytes, Stdout& out);

// The inputs a run read, by the name given and what it named.
using Inputs = std::vector<std::pair<std::string, std::optional<FileIdentity>>>;

// Refuses to write `output` when it is one of `inputs` under any name; `role` says what the inputs
// are ("source", "input") in the message.
[[nodiscard]] tl::expected<void, Failure> refuse_overwriting_an_input(const std::string& output,
                                                                      const Inputs& inputs,
                                                                      std::string_view role);

// Archives, tables and entries are binary more often than not, and a terminal would take their
// bytes as commands: standard output that is a terminal gets them only when -o - asks for it.
// `what` and `them` name the bytes in the message.
[[nodiscard]] tl::expected<void, Failure> refuse_a_terminal(bool asked, std::string_view what,
                                                            std::string_view them);

// read_input's limit where there is none.
inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// `path` taken from `folder`, unless it is absolute.
std::string joined(const std::string& folder, std::string_view path);

// For a content folder that holds no archive at all: what mimecat mounts from one.
std::string no_archives_hint(std::string_view folder);

// Whether the file at `path` starts with the QET magic; false when it cannot be read.
bool starts_with_magic(const std::string& path);

// An archive held in memory; `name` is how messages show it.
[[nodiscard]] tl::expected<quillmoor::dat::QetReader, Failure> archive_from_bytes(
    std::string_view bytes, std::string_view name);

// The archive `path` names: "-" is standard input (copied to memory unless it is a file); a path
// that names nothing is tried with the extension "qet", as mimecat does.
[[nodiscard]] tl::expected<quillmoor::dat::QetReader, Failure> open_archive(
    const std::string& path, std::optional<FileIdentity>* identity = nullptr);

}  // namespace qetpack
