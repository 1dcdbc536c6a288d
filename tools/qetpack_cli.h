// Command line of qetpack: the subcommands and their arguments. Parsing never prints or exits.
#pragma once

#include <cstdint>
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
};

struct ListCommand {
  std::string archive;
};

struct ExtractCommand {
  std::string archive;
  std::string namespace_label;  // validated while parsing
  std::uint32_t file_id;
};

struct EncodeTableCommand {
  std::vector<std::string> inputs;  // in layering order: later files replace earlier lines
  std::string output;
};

struct HelpCommand {};
struct VersionCommand {};

using Command =
    std::variant<CreateCommand, ListCommand, ExtractCommand, EncodeTableCommand, HelpCommand, VersionCommand>;

struct UsageError {
  std::string message;  // may span lines; printed after "error: "
  std::string usage;    // the usage line of the subcommand that was being parsed, after "Usage: "
};

extern const std::string_view kHelp;

[[nodiscard]] tl::expected<Command, UsageError> parse_command_line(std::span<const std::string_view> args);

// "0x0E000007" (either case) or decimal "234881031"; the error says why the text is not a 32-bit id.
[[nodiscard]] tl::expected<std::uint32_t, std::string> parse_file_id(std::string_view text);

}  // namespace qetpack
