// Command line of qetpack: the commands, their arguments and help screens. Parsing never prints or
// exits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "quillmoor_dat/qet_writer.h"  // QetEntryOptions

namespace qetpack {

struct EntryArg {
  std::string namespace_label;  // validated while parsing
  std::uint32_t file_id;
  std::string path;  // raw bytes as given
  quillmoor::dat::QetEntryOptions options;
};

struct CreateCommand {
  std::string output;
  std::vector<EntryArg> entries;
  std::vector<std::string> empty_namespaces;  // --namespace labels, validated
  std::optional<std::string> manifest;
  quillmoor::dat::QetEntryOptions defaults;  // from the options, for manifest lines
  unsigned jobs = 0;                         // compression threads; 0: the cores available
};

struct ListCommand {
  std::string archive;
  bool json = false;
};

struct ExtractCommand {
  std::string archive;
  std::string namespace_label;  // validated while parsing; empty with --all
  std::uint32_t file_id = 0;
  std::optional<std::string> output;     // -o; "-" writes to standard output even on a terminal
  std::optional<std::string> directory;  // set exactly with --all
  unsigned jobs = 0;                     // --all: threads; 0: the cores available
};

struct EncodeTableCommand {
  std::vector<std::string> inputs;  // in layering order: later files replace earlier lines
  std::string output;
};

struct DecodeTableCommand {
  std::string source;
  std::optional<std::string> output;
  bool json = false;
};

struct CheckCommand {
  std::vector<std::string> paths;
  bool json = false;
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

struct HelpCommand {
  std::string_view text;  // the screen asked for
};
struct VersionCommand {};

using Command =
    std::variant<CreateCommand, ListCommand, ExtractCommand, EncodeTableCommand, DecodeTableCommand,
                 CheckCommand, WhichCommand, DiffCommand, HelpCommand, VersionCommand>;

struct UsageError {
  std::string message;  // may span lines; printed after "error: "
  std::string usage;    // the usage line of the command that was being parsed, after "Usage: "
};

[[nodiscard]] tl::expected<Command, UsageError> parse_command_line(
    std::span<const std::string_view> args);

// "0x0E000007" (either case) or decimal "234881031"; the error says why the text is not a 32-bit
// id.
[[nodiscard]] tl::expected<std::uint32_t, std::string> parse_file_id(std::string_view text);

// Applies one FLAG word of an entry (zstd, plain, fallback, regular, level=N, type=N, storage=N,
// bits=0xNN). False when `word` is no flag; an error when it is one with a bad value.
[[nodiscard]] tl::expected<bool, std::string> apply_entry_flag(
    std::string_view word, quillmoor::dat::QetEntryOptions& options);

// The FLAG words that give back `options` through apply_entry_flag, comma-separated; the level is
// left out, since an archive does not record it.
std::string entry_flags_text(const quillmoor::dat::QetEntryOptions& options);

}  // namespace qetpack
