// The command line of mimecat: parsing into Cli, the help screen and usage errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "quillmoor_dat/version.h"

namespace mimecat {

inline constexpr std::string_view kCommandName = "quillmoor-tools";
inline constexpr std::string_view kVersion = quillmoor::kVersion;

struct Cli {
  std::string path;                  // raw bytes as given, not necessarily UTF-8; never empty
  std::optional<std::string> token;  // valid UTF-8
  std::uint64_t limit = 50;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// --help / -h or --version / -V: answered instead of a run.
enum class InfoRequest { Help, Version };

// A rejected command line; the run ends with status 2.
struct UsageError {
  std::string message;             // may span lines
  std::optional<std::string> tip;  // a hint, without the "tip: " label
};

using ParsedArgs = std::variant<Cli, InfoRequest>;

// `args` excludes the program path. Arguments are taken left to right and the first request for
// help or version, or the first fault, decides; a missing path is noticed only at the end.
[[nodiscard]] tl::expected<ParsedArgs, UsageError> parse_args(
    std::span<const std::string_view> args);

// Unsigned decimal with an optional '+'; the error is the message shown after the value.
[[nodiscard]] tl::expected<std::uint64_t, std::string_view> parse_limit(std::string_view text);

// The final component of argv[0] when it is UTF-8, else the command name.
std::string program_name(std::string_view argv0);

std::string help_text(std::string_view program, bool colour);
std::string version_text();
std::string usage_error_text(const UsageError& error, std::string_view program, bool colour);

}  // namespace mimecat
