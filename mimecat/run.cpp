/*
 * Carries out a parsed command and turns its result into an exit code. run() opens the content,
 * reports into the caller's writer and returns an Outcome without printing errors itself.
 * conclude() takes that Outcome, or one the caller built from a usage error or an information
 * request, and writes the matching text.
 */
#include "run.h"

#include <fmt/format.h>

#include "colour.h"
#include "quillmoor_content/repository.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/terminal.h"
#include "report.h"

namespace mimecat {
namespace {

using quillmoor::content::ChainError;
using quillmoor::content::ContentRepository;
using quillmoor::dat::is_terminal;
using quillmoor::dat::standard_error;
using quillmoor::dat::standard_output;

int report_output_failure(const OutputFailure& failure) {
  write_best_effort(standard_error(),
                    fmt::format("failed printing to stdout: {}\n", failure.error.message()));
  return kExitOutputFailed;
}

}  // namespace

Outcome run(const Cli& cli, OutputWriter& out) {
  auto repository = ContentRepository::open(cli.path);
  if (!repository) return std::move(repository.error());
  const std::optional<std::string_view> token =
      cli.token ? std::optional<std::string_view>(*cli.token) : std::nullopt;
  auto reported = print_catalog_report(*repository, token, cli.limit, out);
  // Checked before `reported`, so a write error wins over a report error. print_catalog_report
  // leaves write errors in `out`, where they stick, and this flush returns them; after a listing
  // already flushed without error it writes nothing.
  if (auto flushed = out.flush(); !flushed) return OutputFailure{std::move(flushed.error())};
  if (!reported) return std::move(reported.error());
  return Completed{};
}

int conclude(const Outcome& outcome, std::string_view program, OutputWriter& out) {
  if (std::holds_alternative<Completed>(outcome)) return kExitSuccess;
  if (const auto* request = std::get_if<InfoRequest>(&outcome)) {
    const bool colour = auto_colour(ColourEnv::from_process(), is_terminal(standard_output()));
    out.write(*request == InfoRequest::Help ? help_text(program, colour) : version_text());
    if (auto flushed = out.flush(); !flushed) {
      return report_output_failure(OutputFailure{std::move(flushed.error())});
    }
    return kExitSuccess;
  }
  if (const auto* error = std::get_if<UsageError>(&outcome)) {
    // Judged by standard error, where this text goes: `2>file` can change the choice here, but not
    // the one for help.
    const bool colour = auto_colour(ColourEnv::from_process(), is_terminal(standard_error()));
    write_best_effort(standard_error(), usage_error_text(*error, program, colour));
    return kExitUsage;
  }
  if (const auto* error = std::get_if<ChainError>(&outcome)) {
    write_best_effort(standard_error(), quillmoor::content::format_error_report(*error));
    return kExitFailure;
  }
  // Only OutputFailure may be left here; std::get throws for an alternative not handled above.
  return report_output_failure(std::get<OutputFailure>(outcome));
}

}  // namespace mimecat
