// Whether a stream gets colour sequences, decided from the environment and the stream's terminal
// state.
#pragma once

#include <optional>
#include <string_view>

namespace mimecat {

// The environment variables that steer colour; absent means unset.
struct ColourEnv {
  std::optional<std::string_view> no_color;
  std::optional<std::string_view> clicolor_force;
  std::optional<std::string_view> clicolor;
  std::optional<std::string_view> term;
  std::optional<std::string_view> ci;

  // Views into the process environment, which nobody changes after start-up.
  static ColourEnv from_process();
};

// The automatic rule: the first of its conditions that applies decides.
bool auto_colour(const ColourEnv& env, bool is_terminal);

// SGR sequences used by the help screen, usage errors and log records.
inline constexpr std::string_view kSgrReset = "\x1b[0m";
inline constexpr std::string_view kSgrBold = "\x1b[1m";
inline constexpr std::string_view kSgrHeading = "\x1b[1m\x1b[4m";      // bold, underlined
inline constexpr std::string_view kSgrErrorLabel = "\x1b[1m\x1b[31m";  // bold red
inline constexpr std::string_view kSgrTipLabel = "\x1b[32m";
inline constexpr std::string_view kSgrDim = "\x1b[2m";
// Log record levels.
inline constexpr std::string_view kSgrLogError = kSgrErrorLabel;
inline constexpr std::string_view kSgrLogWarn = "\x1b[33m";   // yellow
inline constexpr std::string_view kSgrLogInfo = "\x1b[32m";   // green
inline constexpr std::string_view kSgrLogDebug = "\x1b[34m";  // blue
inline constexpr std::string_view kSgrLogTrace = "\x1b[36m";  // cyan

}  // namespace mimecat
