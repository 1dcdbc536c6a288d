// mimecat: prints the soul-emote catalog of mounted QET content.
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "logging.h"
#include "output.h"
#include "quillmoor_content/log.h"
#include "quillmoor_dat/command_line.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/process.h"
#include "run.h"

namespace {

// The thread this command starts, the table's decompression, needs little stack. The 8 MiB
// default is address space that a tight `ulimit -v` would then lack for the table, failing a run
// that one thread could make.
constexpr std::size_t kThreadStack = 512 * 1024;

constexpr std::string_view kOutOfMemory = "Error: Cannot allocate memory (os error 12)\n";

// So little memory that even the exception cannot be had: the runtime would abort instead of
// throwing. Nothing before the run catches it, so ending here says the same without a throw.
void out_of_memory_before_the_run() {
  mimecat::write_best_effort(quillmoor::dat::standard_error(), kOutOfMemory);
  quillmoor::dat::exit_now(mimecat::kExitFailure);
}

int run_command(int argc, char** argv) {
  // Until the run, whose parts report running out of memory themselves.
  std::set_new_handler(out_of_memory_before_the_run);
  mimecat::Logger logger = mimecat::Logger::from_env();
  quillmoor::content::set_log_sink(&logger);
  struct Unset {
    ~Unset() { quillmoor::content::set_log_sink(nullptr); }
  } unset;

  // UTF-8 on every system: on Windows argv is in the ANSI code page, the wide command line is not.
  const std::vector<std::string> words = quillmoor::dat::command_line(argc, argv);
  const std::vector<std::string_view> args(words.begin() + (words.empty() ? 0 : 1), words.end());
  mimecat::OutputWriter out(quillmoor::dat::standard_output());
  auto parsed = mimecat::parse_args(args);
  std::set_new_handler(nullptr);
  mimecat::Outcome outcome;
  if (!parsed) {
    outcome = std::move(parsed.error());
  } else if (const auto* cli = std::get_if<mimecat::Cli>(&*parsed)) {
    outcome = mimecat::run(*cli, out);
  } else {
    outcome = std::get<mimecat::InfoRequest>(*parsed);
  }
  return mimecat::conclude(outcome, mimecat::program_name(words.empty() ? "" : words[0]), out);
}

}  // namespace

int main(int argc, char** argv) {
  quillmoor::dat::raise_open_file_limit();
  quillmoor::dat::set_default_thread_stack(kThreadStack);
  // A reader that went away, or a file size limit, turns into a write error we report.
  quillmoor::dat::report_broken_pipe_and_size_limit_as_errors();
  // Under a tight memory limit even the logger or the output buffer may not be had: the run fails
  // as one that ran out later does, not with an abort. The report is written without allocating.
  try {
    return run_command(argc, argv);
  } catch (const std::bad_alloc&) {
    mimecat::write_best_effort(quillmoor::dat::standard_error(), kOutOfMemory);
    return mimecat::kExitFailure;
  }
}
