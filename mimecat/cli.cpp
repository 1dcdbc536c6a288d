/*
 * Turns the argument list into a Cli, a request for help or version, or a UsageError, and builds
 * the texts that answer the last two. parse_args goes through the arguments once and keeps what it
 * finds in optionals, so that a repeated option can be told from a first one; the small helpers
 * above it word its errors. The text functions get the program name and the colour choice from
 * their caller and return strings, so nothing here prints or looks at the environment.
 */
#include "cli.h"

#include <array>

#include <fmt/format.h>

#include "colour.h"
#include "quillmoor_content/nearest_name.h"
#include "quillmoor_dat/utf8.h"

namespace mimecat {
namespace {

// {h}/{b} open a heading or a literal, {r} closes it; all are empty without colour. {usage} is
// usage_line().
constexpr std::string_view kHelp =
    R"(Inspect the resolved soul-emote catalog from mounted QET content

{usage}

{h}Arguments:{r}
  <PATH>  QET directory or single QET archive to inspect

{h}Options:{r}
      {b}--token{r} <TOKEN>  Optional soul-emote token to resolve directly, such as wave
      {b}--limit{r} <LIMIT>  Limit the number of rows printed for full catalog output [default: 50]
  {b}-h{r}, {b}--help{r}           Print help
  {b}-V{r}, {b}--version{r}        Print version
)";

// Kept as text because it goes through parse_limit like a typed value. That result is used
// unchecked, so this must stay a valid number, and it must agree with the default named in kHelp.
constexpr std::string_view kDefaultLimit = "50";
constexpr std::string_view kTokenDisplay = "--token <TOKEN>";
constexpr std::string_view kLimitDisplay = "--limit <LIMIT>";
constexpr std::string_view kPathDisplay = "<PATH>";
// Candidates for the tip only: parse_args compares the names itself, so a new option has to be
// added in both places.
constexpr std::array<std::string_view, 4> kLongNames = {"token", "limit", "help", "version"};

UsageError usage(std::string message, std::optional<std::string> tip = std::nullopt) {
  return UsageError{std::move(message), std::move(tip)};
}

// The argument can hold any bytes, so it goes through utf8_lossy before it enters the message.
UsageError unexpected_argument(std::string_view arg,
                               std::optional<std::string> tip = std::nullopt) {
  return usage(fmt::format("unexpected argument '{}' found", quillmoor::dat::utf8_lossy(arg)),
               std::move(tip));
}

UsageError value_required(std::string_view display) {
  return usage(fmt::format("a value is required for '{}' but none was supplied", display));
}

UsageError invalid_utf8() { return usage("invalid UTF-8 was detected in one or more arguments"); }

std::optional<std::string> similar_option_tip(std::string_view name) {
  const auto known = quillmoor::content::nearest_name(name, kLongNames);
  if (!known) return std::nullopt;
  return fmt::format("a similar argument exists: '--{}'", *known);
}

// Decides whether the next argument may serve as an option's value. "-5" may not, so a dashed
// value has to be joined with '='. The empty test comes first because front() needs a character.
bool can_be_value(std::string_view arg) { return arg.empty() || arg == "-" || arg.front() != '-'; }

}  // namespace

tl::expected<std::uint64_t, std::string_view> parse_limit(std::string_view text) {
  if (text.empty()) return tl::make_unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  // Drops a single sign: "+7" gives 7, while "++7" fails on its second '+' and a lone "+" on the
  // test below.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return tl::make_unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = UINT64_MAX;
  // Digit by digit, so whichever fault comes first is the one reported.
  for (char c : digits) {
    if (c < '0' || c > '9') return tl::make_unexpected("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rearranged so that the test itself can't overflow. For a last digit of 5 the bound is
    // 1844674407370955161, which lets 18446744073709551615 through; for a 6 it is one lower, so
    // 18446744073709551616 is refused.
    if (value > (kMax - digit) / 10)
      return tl::make_unexpected("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

tl::expected<ParsedArgs, UsageError> parse_args(std::span<const std::string_view> args) {
  std::optional<std::string> path;
  std::optional<std::string> token;
  std::optional<std::uint64_t> limit;
  bool options_ended = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // An empty argument comes here too, as it has no leading dash.
    if (options_ended || !arg.starts_with('-') || arg == "-") {
      // Tested before emptiness, so an empty argument after a path is reported as unexpected, not
      // as a missing value.
      if (path) return tl::make_unexpected(unexpected_argument(arg));
      if (arg.empty()) return tl::make_unexpected(value_required(kPathDisplay));
      path = std::string(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "-h") return InfoRequest::Help;
    if (arg == "-V") return InfoRequest::Version;
    // Short options are not taken apart: "-hV" is refused as a whole.
    if (!arg.starts_with("--")) return tl::make_unexpected(unexpected_argument(arg));

    const std::size_t equals = arg.find('=');
    // The leading "--" puts any '=' at index 2 or later, so the length can't wrap. In
    // "--token=wave" it is at 7, and the 5 characters from index 2 are "token".
    const std::string_view name =
        arg.substr(2, equals == std::string_view::npos ? arg.npos : equals - 2);
    // Only the bare form counts; "--help=x" goes on to the unexpected-argument error.
    if (equals == std::string_view::npos && name == "help") return InfoRequest::Help;
    if (equals == std::string_view::npos && name == "version") return InfoRequest::Version;
    if (name != "token" && name != "limit") {
      return tl::make_unexpected(unexpected_argument(arg, similar_option_tip(name)));
    }

    const bool is_token = name == "token";
    const std::string_view display = is_token ? kTokenDisplay : kLimitDisplay;
    // Comes before the value is read, so a repeat is reported even when its value is missing or
    // bad. An empty token still counts as given.
    if (is_token ? token.has_value() : limit.has_value()) {
      return tl::make_unexpected(
          usage(fmt::format("the argument '{}' cannot be used multiple times", display)));
    }

    std::string_view value;
    if (equals != std::string_view::npos) {
      // Only the first '=' splits, and can_be_value is not asked: "--token=a=b" gives "a=b", and
      // "--token=" gives an empty token.
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size() && can_be_value(args[i + 1])) {
      // Steps over the value, which the loop would otherwise take for the path.
      value = args[++i];
    } else {
      UsageError error = value_required(display);
      // An argument that gets here starts with a dash. For "--limit -5" the tip is to use
      // '--limit=-5'; a following "--" gets no tip.
      if (i + 1 < args.size() && args[i + 1] != "--") {
        const std::string shown = quillmoor::dat::utf8_lossy(args[i + 1]);
        error.tip = fmt::format("to pass '{}' as a value, use '--{}={}'", shown, name, shown);
      }
      return tl::make_unexpected(std::move(error));
    }
    // Has to precede the messages below, which quote the value as it is. The path gets no such
    // check.
    if (!quillmoor::dat::is_valid_utf8(value)) return tl::make_unexpected(invalid_utf8());

    if (is_token) {
      token = std::string(value);
      continue;
    }
    auto parsed = parse_limit(value);
    if (!parsed) {
      return tl::make_unexpected(
          usage(fmt::format("invalid value '{}' for '{}': {}", value, display, parsed.error())));
    }
    limit = *parsed;
  }

  if (!path) {
    return tl::make_unexpected(usage(
        fmt::format("the following required arguments were not provided:\n  {}", kPathDisplay)));
  }
  if (!limit) limit = *parse_limit(kDefaultLimit);
  return Cli{std::move(*path), std::move(token), *limit};
}

std::string program_name(std::string_view argv0) {
#ifdef _WIN32
  // A Windows program is named by a path with either separator, and its file ends in ".exe".
  constexpr std::string_view kSeparators = "/\\";
#else
  constexpr std::string_view kSeparators = "/";
#endif
  // Keeps the last component that is neither empty nor ".", so "bin/tool/" and "bin/tool/." both
  // give "tool". A ".." is kept here and turned down at the end.
  std::string_view last;
  while (!argv0.empty()) {
    const std::size_t slash = argv0.find_first_of(kSeparators);
    const std::string_view component = argv0.substr(0, slash);
    if (!component.empty() && component != ".") last = component;
    if (slash == std::string_view::npos) break;
    argv0.remove_prefix(slash + 1);
  }
#ifdef _WIN32
  // Longer than four, so that a file named just ".exe" doesn't end up with an empty name. Setting
  // bit 0x20 folds ASCII capitals to lower case.
  if (last.size() > 4) {
    const std::string_view suffix = last.substr(last.size() - 4);
    if (suffix[0] == '.' && (suffix[1] | 0x20) == 'e' && (suffix[2] | 0x20) == 'x' &&
        (suffix[3] | 0x20) == 'e')
      last.remove_suffix(4);
  }
#endif
  if (last.empty() || last == ".." || !quillmoor::dat::is_valid_utf8(last))
    return std::string(kCommandName);
  return std::string(last);
}

namespace {

// "Usage: {program} [OPTIONS] <PATH>", shown by the help screen and after a usage error.
std::string usage_line(std::string_view program, bool colour) {
  const std::string_view reset = colour ? kSgrReset : "";
  return fmt::format("{}Usage:{} {}{}{} [OPTIONS] <PATH>", colour ? kSgrHeading : "", reset,
                     colour ? kSgrBold : "", program, reset);
}

}  // namespace

// The usage line is formatted first and passed in as an argument, so braces in the program name
// are not read as placeholders.
std::string help_text(std::string_view program, bool colour) {
  return fmt::format(kHelp, fmt::arg("usage", usage_line(program, colour)),
                     fmt::arg("h", colour ? kSgrHeading : ""),
                     fmt::arg("b", colour ? kSgrBold : ""), fmt::arg("r", colour ? kSgrReset : ""));
}

std::string version_text() { return fmt::format("{} {}\n", kCommandName, kVersion); }

std::string usage_error_text(const UsageError& error, std::string_view program, bool colour) {
  const std::string_view reset = colour ? kSgrReset : "";
  const std::string_view bold = colour ? kSgrBold : "";
  // Each part ends with a blank line, so the text reads the same with or without the tip between
  // the error and the usage line.
  std::string text =
      fmt::format("{}error:{} {}\n\n", colour ? kSgrErrorLabel : "", reset, error.message);
  if (error.tip) {
    fmt::format_to(std::back_inserter(text), "  {}tip:{} {}\n\n", colour ? kSgrTipLabel : "", reset,
                   *error.tip);
  }
  fmt::format_to(std::back_inserter(text), "{}\n\nFor more information, try '{}--help{}'.\n",
                 usage_line(program, colour), bold, reset);
  return text;
}

}  // namespace mimecat
