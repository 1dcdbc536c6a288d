// One run of mimecat after parsing, and the single place that turns its outcome into output and
// an exit status.
#pragma once

#include <string_view>
#include <variant>

#include "cli.h"
#include "output.h"
#include "quillmoor_content/chain_error.h"
#include "quillmoor_dat/io_error.h"

namespace mimecat {

// The report was printed in full.
struct Completed {};

// Standard output could not be written; what was printed before stays printed.
struct OutputFailure {
  quillmoor::dat::IoError error;
};

using Outcome =
    std::variant<Completed, InfoRequest, UsageError, quillmoor::content::ChainError, OutputFailure>;

// Mounts the path (as a directory when it is one, following links, else as one archive) and
// prints the catalog report to `out`, flushed.
Outcome run(const Cli& cli, OutputWriter& out);

// Exit statuses.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;         // the run failed; the report is on standard error
inline constexpr int kExitUsage = 2;           // the command line was rejected
inline constexpr int kExitOutputFailed = 101;  // standard output could not be written

// Writes the help screen, version line, usage error or error report and gives the exit status.
int conclude(const Outcome& outcome, std::string_view program, OutputWriter& out);

}  // namespace mimecat
