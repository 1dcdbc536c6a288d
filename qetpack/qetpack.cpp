// qetpack: builds, inspects and takes apart QET archives, and turns chat pose tables into text and
// back.
#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "qetpack_cli.h"
#include "qetpack_io.h"
#include "quillmoor_content/chain_error.h"
#include "quillmoor_dat/command_line.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/io_error.h"
#include "quillmoor_dat/process.h"
#include "quillmoor_dat/replace_file.h"
#include "quillmoor_dat/version.h"
#include "verbs/add.h"
#include "verbs/check.h"
#include "verbs/create.h"
#include "verbs/decode_table.h"
#include "verbs/delete.h"
#include "verbs/diff.h"
#include "verbs/encode_table.h"
#include "verbs/extract.h"
#include "verbs/list.h"
#include "verbs/mount.h"
#include "verbs/update.h"
#include "verbs/which.h"

namespace qetpack {
namespace {

Outcome run(const Command& command, Stdout& out) {
  struct Visitor {
    Stdout& out;
    Outcome operator()(const CreateCommand& c) const { return run_create(c, out); }
    Outcome operator()(const ListCommand& c) const { return run_list(c, out); }
    Outcome operator()(const ExtractCommand& c) const { return run_extract(c, out); }
    Outcome operator()(const EncodeTableCommand& c) const { return run_encode_table(c, out); }
    Outcome operator()(const DecodeTableCommand& c) const { return run_decode_table(c, out); }
    Outcome operator()(const CheckCommand& c) const { return run_check(c, out); }
    Outcome operator()(const WhichCommand& c) const { return run_which(c, out); }
    Outcome operator()(const DiffCommand& c) const { return run_diff(c, out); }
    Outcome operator()(const MountCommand& c) const { return run_mount(c); }
    Outcome operator()(const AddCommand& c) const { return run_add(c, out); }
    Outcome operator()(const UpdateCommand& c) const { return run_update(c, out); }
    Outcome operator()(const DeleteCommand& c) const { return run_delete(c, out); }
    Outcome operator()(const HelpCommand& c) const {
      out.write(c.text);
      return kExitSuccess;
    }
    Outcome operator()(const VersionCommand&) const {
      // The suite's name, as mimecat's version line has it: both commands come in one release.
      out.write(fmt::format("quillmoor-tools {}\n", quillmoor::kVersion));
      return kExitSuccess;
    }
  };
  // Inputs and archives are held in memory; running out of it is a failed run, not a crash.
  const std::new_handler outside = std::set_new_handler(nullptr);
  struct Restore {
    std::new_handler handler;
    ~Restore() { std::set_new_handler(handler); }
  } restore{outside};
  try {
    return std::visit(Visitor{out}, command);
  } catch (const std::bad_alloc&) {
    return fail("out of memory", quillmoor::dat::IoError::from_errno(ENOMEM).message());
  }
}

void report(std::string_view text) {
  (void)quillmoor::dat::write_all(quillmoor::dat::standard_error(), text);
}  // stderr failures are ignored

// Turns the outcome into output and the exit status.
int finish(tl::expected<Command, UsageError> parsed) {
  if (!parsed) {
    const UsageError& error = parsed.error();
    const std::string tip = error.tip ? fmt::format("  tip: {}\n\n", *error.tip) : "";
    report(fmt::format("error: {}\n\n{}Usage: {}\n\nFor more information, try '--help'.\n",
                       error.message, tip, error.usage));
    return kExitUsage;
  }
  Stdout out;
  Outcome outcome = run(*parsed, out);
  out.flush();
  // A reader that has gone (qetpack list | head) ends the run quietly, as tar's and zstd's do: by
  // the signal a closed pipe sends, which the run held back until now.
  if (out.failed() && out.error()->os_code() == EPIPE) {
    quillmoor::dat::end_as_broken_pipe();
  }
  // The run could not say what it found: that outranks how it ended.
  if (out.failed()) {
    report(fmt::format("failed printing to stdout: {}\n", out.error()->message()));
    return kExitOutputFailed;
  }
  if (!outcome) {
    report(quillmoor::content::format_error_report(outcome.error().error));
    if (outcome.error().hint) report(fmt::format("\nhint: {}\n", *outcome.error().hint));
    return outcome.error().status;
  }
  return *outcome;
}

// Outside the run, which reports it in its own words: so little memory that even the exception
// might not be had, and the runtime would abort instead of throwing.
void out_of_memory_outside_the_run() {
  report("Error: Cannot allocate memory (os error 12)\n");
  quillmoor::dat::exit_now(kExitFailure);
}

void install_signal_handlers() {
  // A file half written when the user stops the run is removed before the run ends as asked.
  quillmoor::dat::remove_unfinished_files_when_stopped();
  // A closed pipe must come back as EPIPE from write, so that the run ends only once what it was
  // writing is cleaned up; a file size limit as EFBIG, so that the run reports it.
  quillmoor::dat::report_broken_pipe_and_size_limit_as_errors();
}

}  // namespace
}  // namespace qetpack

int main(int argc, char** argv) {
  quillmoor::dat::raise_open_file_limit();
  qetpack::install_signal_handlers();
  std::set_new_handler(qetpack::out_of_memory_outside_the_run);
  const std::vector<std::string> words = quillmoor::dat::command_line(argc, argv);
  std::vector<std::string_view> args(words.begin() + (words.empty() ? 0 : 1), words.end());
  return qetpack::finish(qetpack::parse_command_line(args));
}
