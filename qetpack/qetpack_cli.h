// Command line of qetpack: the commands, their arguments and help screens. Parsing never prints or
// exits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "formats/entry_spec.h"
#include "quillmoor_dat/qet_writer.h"  // QetEntryOptions

namespace qetpack {

// -q, none, -v.
enum class Verbosity { Quiet, Normal, Verbose };

struct CreateCommand {
  std::string output;
  bool output_by_option = false;  // -o: "-" writes to standard output even on a terminal
  std::vector<EntryArg> entries;
  std::vector<std::string> empty_namespaces;  // --namespace labels, validated
  std::optional<std::string> manifest;
  quillmoor::dat::QetEntryOptions defaults;  // from the options, for manifest lines
  unsigned jobs = 0;                         // compression threads; 0: the cores available
  Verbosity verbosity = Verbosity::Normal;
};

struct ListCommand {
  std::string archive;
  bool json = false;
  std::vector<std::string> patterns;  // the records to list; none: all
};

struct ExtractCommand {
  std::string archive;
  std::string namespace_label;  // validated while parsing; empty with --all
  std::uint32_t file_id = 0;
  std::optional<std::string> output;     // -o; "-" writes to standard output even on a terminal
  std::optional<std::string> directory;  // set exactly with --all
  unsigned jobs = 0;                     // --all: threads; 0: the cores available
  Verbosity verbosity = Verbosity::Normal;  // --all only
  std::vector<std::string> patterns;     // --all: the entries to write; none: all
};

struct EncodeTableCommand {
  std::vector<std::string> inputs;  // in layering order: later files replace earlier lines
  std::string output;
  bool output_by_option = false;  // -o: "-" writes to standard output even on a terminal
};

struct DecodeTableCommand {
  std::string source;
  std::optional<std::string> output;
  bool json = false;
};

struct CheckCommand {
  std::vector<std::string> paths;
  bool json = false;
  Verbosity verbosity = Verbosity::Normal;
};

struct WhichCommand {
  std::string path;
  std::string namespace_label;  // validated while parsing
  std::uint32_t file_id;
  bool json = false;
};

struct DiffCommand {
  std::string a;
  std::string b;
  bool json = false;
};

struct MountCommand {
  std::string content;
  std::string mountpoint;
  std::optional<std::string> archive;  // --archive: this archive's own entries, not the winners
  bool foreground = false;
};

// add and update: entries stored into an archive that is there, which is replaced once the new
// one is whole.
struct AddCommand {
  std::string archive;
  CreateCommand entries;  // what to store, as create takes it; its output is not used
};

struct UpdateCommand {
  std::string archive;
  CreateCommand entries;
  // The ENTRY arguments as typed, read again over the flags of the record each one replaces, so
  // that what neither they nor the options say stays as it was.
  std::vector<std::string> typed;
};

struct DeleteCommand {
  std::string archive;
  std::vector<std::pair<std::string, std::uint32_t>> keys;  // validated, each once
  Verbosity verbosity = Verbosity::Normal;
};

struct HelpCommand {
  std::string text;  // the screen asked for
};
struct VersionCommand {};

using Command =
    std::variant<CreateCommand, ListCommand, ExtractCommand, EncodeTableCommand, DecodeTableCommand,
                 CheckCommand, WhichCommand, DiffCommand, MountCommand, AddCommand, UpdateCommand,
                 DeleteCommand, HelpCommand, VersionCommand>;

struct UsageError {
  std::string message;  // may span lines; printed after "error: "
  std::string usage;    // the usage line of the command that was being parsed, after "Usage: "
  std::optional<std::string> tip;  // what was probably meant, after "tip: "
};

[[nodiscard]] tl::expected<Command, UsageError> parse_command_line(
    std::span<const std::string_view> args);

// Every command and every option of each, as the command table has it: for the checks that the
// manual and the shell completions name them all.
std::vector<std::string_view> command_names();
struct DocumentedOption {
  std::string_view command;
  std::string_view long_name;  // "--level"
  char short_name;             // 0 when there is none
  bool takes_value;
};
std::vector<DocumentedOption> option_table();

}  // namespace qetpack
