/*
 * Filters log records by level, target and message text, and writes those that pass to standard
 * error. Logger::from_env reads the settings from the environment and hands the filter text to
 * LogFilter::parse, which splits it into a LogFilterSpec, then merges and sorts the directives and
 * compiles the expression. Faults in that text become warnings, not errors. For each record,
 * Logger::log asks the filter about level and target first, then about the message, and only then
 * formats it.
 */
#include "logging.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include "output.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/terminal.h"
#include "quillmoor_dat/utc_time.h"

namespace mimecat {
namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhitespace);
  // Text of nothing but white space ends here; substr would throw on a start of npos.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

// Gives one part more than there are separators, so the result is never empty and callers may use
// the first part unchecked: "" gives one empty part, "a," gives "a" and "". The parts are views
// into the text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The whole word has to match, since std::equal with both ends given also compares lengths: "WARN"
// is a level, "warning" is not.
std::optional<LevelFilter> parse_level(std::string_view text) {
  struct Name {
    std::string_view name;
    LevelFilter level;
  };
  static constexpr std::array<Name, 6> kNames = {{{"off", LevelFilter::Off},
                                                  {"error", LevelFilter::Error},
                                                  {"warn", LevelFilter::Warn},
                                                  {"info", LevelFilter::Info},
                                                  {"debug", LevelFilter::Debug},
                                                  {"trace", LevelFilter::Trace}}};
  for (const Name& n : kNames) {
    // ASCII case only, whatever the locale; the names are lower case.
    if (std::equal(text.begin(), text.end(), n.name.begin(), n.name.end(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return n.level;
    }
  }
  return std::nullopt;
}

struct LevelStyle {
  std::string_view padded;  // five columns
  std::string_view sgr;
};

LevelStyle level_style(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return {"ERROR", kSgrLogError};
    case LogLevel::Warn:
      return {"WARN ", kSgrLogWarn};
    case LogLevel::Info:
      return {"INFO ", kSgrLogInfo};
    case LogLevel::Debug:
      return {"DEBUG", kSgrLogDebug};
    case LogLevel::Trace:
      return {"TRACE", kSgrLogTrace};
  }
  return {"?????", ""};
}

// Directives and message expression as read from the filter text, before anything is compiled.
struct LogFilterSpec {
  std::vector<LogDirective> directives;  // in the order given
  std::optional<std::string> regex;      // the text after '/', possibly empty
  std::vector<std::string> warnings;     // "invalid logging spec ..." texts, without "warning: "
};

LogFilterSpec parse_log_filter_spec(std::string_view value) {
  LogFilterSpec parsed;
  const std::vector<std::string_view> halves = split(value, '/');
  // A second '/' drops the directives as well: "info/a/b" leaves nothing, and LogFilter::parse
  // then falls back to errors only.
  if (halves.size() > 2) {
    parsed.warnings.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", value));
    return parsed;
  }
  for (std::string_view piece : split(halves[0], ',')) {
    const std::string_view directive = trim(piece);
    // Empty pieces, as in "a,,b" or after a trailing comma, are skipped without a warning.
    if (directive.empty()) continue;
    const std::vector<std::string_view> parts = split(directive, '=');
    if (parts.size() > 2) {
      parsed.warnings.push_back(fmt::format("invalid logging spec '{}'", directive));
      continue;
    }
    if (parts.size() == 1) {
      // A bare word is a level for every target when it names one, else a target at every level.
      if (auto level = parse_level(parts[0])) {
        parsed.directives.push_back({std::nullopt, *level});
      } else {
        parsed.directives.push_back({std::string(parts[0]), LevelFilter::Trace});
      }
      continue;
    }
    // The directive was trimmed as a whole; white space around '=' belongs to the target or level.
    const std::string_view level_text = parts[1];
    // "net=" means the same as "net": every level for that target.
    if (level_text.empty()) {
      parsed.directives.push_back({std::string(parts[0]), LevelFilter::Trace});
      continue;
    }
    // In "net= info" the level is " info" with its space, which is no level name, so the directive
    // is dropped with a warning.
    auto level = parse_level(level_text);
    if (!level) {
      parsed.warnings.push_back(fmt::format("invalid logging spec '{}'", level_text));
      continue;
    }
    parsed.directives.push_back({std::string(parts[0]), *level});
  }
  // "info/" gives an empty expression rather than none; it matches every message.
  if (halves.size() == 2) parsed.regex = std::string(halves[1]);
  return parsed;
}

}  // namespace

// Defaulted here, where re2.h is included, because deleting the RE2 that regex_ holds needs the
// complete type.
LogFilter::LogFilter(LogFilter&&) noexcept = default;
LogFilter& LogFilter::operator=(LogFilter&&) noexcept = default;
LogFilter::~LogFilter() = default;

// Adds to the caller's warnings without clearing them. For "net::http=off,warn,net=debug" the
// directives end up as warn, net, net::http, by target lengths 0, 3 and 9.
LogFilter LogFilter::parse(std::string_view value, std::vector<std::string>& warnings) {
  LogFilterSpec parsed = parse_log_filter_spec(value);
  warnings.insert(warnings.end(), parsed.warnings.begin(), parsed.warnings.end());

  LogFilter filter;
  for (LogDirective& directive : parsed.directives) {
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const LogDirective& d) { return d.target == directive.target; });
    if (same != filter.directives_.end()) {
      *same = std::move(directive);
    } else {
      filter.directives_.push_back(std::move(directive));
    }
  }
  // Also the outcome when each directive given was faulty. "off" is a directive of its own, so it
  // is not overridden here.
  if (filter.directives_.empty()) filter.directives_.push_back({std::nullopt, LevelFilter::Error});
  // Matching walks from the back, so the longest target that is a prefix decides.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const LogDirective& a, const LogDirective& b) {
                     // No target and an empty one (from "=info") both count as 0; the stable sort
                     // keeps them in the order given, so the later one decides.
                     return (a.target ? a.target->size() : 0) < (b.target ? b.target->size() : 0);
                   });

  if (parsed.regex) {
    RE2::Options options;
    options.set_log_errors(false);  // the error goes into our own warning line
    auto regex = std::make_unique<RE2>(*parsed.regex, options);
    // An expression that doesn't compile is left out, and records are then filtered by level and
    // target alone.
    if (regex->ok()) {
      filter.regex_ = std::move(regex);
    } else {
      warnings.push_back(fmt::format("invalid regex filter - {}", regex->error()));
    }
  }
  return filter;
}

// The first match from the back decides alone, even where a shorter target would allow more:
// "info,net=off" silences "net". Targets are compared as plain text, so "net" also covers
// "network". The casts need LogLevel and LevelFilter to number their levels alike, rising with
// detail.
bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    if (it->target && !target.starts_with(*it->target)) continue;
    return static_cast<int>(level) <= static_cast<int>(it->level);
  }
  // Reached when each directive names some other target: with only "net=debug", a record from "db"
  // is dropped even if it is an error.
  return false;
}

// The expression may match anywhere in the message; it has to carry its own anchors to do
// otherwise.
bool LogFilter::message_matches(std::string_view message) const {
  return regex_ == nullptr || RE2::PartialMatch(message, *regex_);
}

bool log_colour(std::optional<std::string_view> style, const ColourEnv& env,
                bool stderr_is_terminal) {
  // An explicit style comes before the environment's colour variables, NO_COLOR included. Other
  // values, capitals among them, leave it to auto_colour.
  if (style == "always") return true;
  if (style == "never") return false;
  return auto_colour(env, stderr_is_terminal);
}

std::string format_timestamp(std::time_t when) {
  std::tm utc;
  if (!quillmoor::dat::utc_time(when, utc))
    return "0000-00-00T00:00:00Z";  // out of range for a calendar date
  // A four-digit year makes 20 characters and a ten-digit one 26, so the text fits with its
  // terminator.
  std::array<char, 32> text;
  const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text.data(), n);
}

std::string format_record(std::string_view timestamp, LogLevel level, std::string_view target,
                          std::string_view message, bool colour) {
  const LevelStyle style = level_style(level);
  std::string line;
  // Room for the fixed parts: a plain record adds 11 characters, a coloured one at most 40. Each
  // further line of the message adds four more, which may make the string grow.
  line.reserve(timestamp.size() + target.size() + message.size() + (colour ? 48 : 16));
  if (colour) {
    line.append(kSgrDim).append("[").append(kSgrReset);
    line.append(timestamp).append(" ");
    line.append(style.sgr).append(style.padded).append(kSgrReset);
    line.append(" ").append(target);
    line.append(kSgrDim).append("]").append(kSgrReset).append(" ");
  } else {
    line.append("[").append(timestamp).append(" ").append(style.padded).append(" ");
    line.append(target).append("] ");
  }
  // Further lines of the message stay visibly part of this record.
  for (std::size_t at; (at = message.find('\n')) != std::string_view::npos;) {
    // "a\nb" becomes "a" and an indented "b"; a message that ends in a newline leaves a last line
    // of four spaces.
    line.append(message.substr(0, at)).append("\n    ");
    message.remove_prefix(at + 1);
  }
  line.append(message).append("\n");
  return line;
}

Logger Logger::from_env() {
  const char* filter_text = std::getenv("MIMECAT_LOG");
  const char* style = std::getenv("MIMECAT_LOG_STYLE");
  std::vector<std::string> warnings;
  // An unset variable reads as empty text, which gives errors only.
  LogFilter filter = LogFilter::parse(filter_text ? filter_text : "", warnings);
  // Written directly, as no Logger exists yet to send them through.
  for (const std::string& warning : warnings) {
    write_best_effort(quillmoor::dat::standard_error(),
                      fmt::format("warning: {}, ignoring it\n", warning));
  }
  const bool colour = log_colour(style ? std::optional<std::string_view>(style) : std::nullopt,
                                 ColourEnv::from_process(),
                                 quillmoor::dat::is_terminal(quillmoor::dat::standard_error()));
  return Logger(std::move(filter), colour);
}

// Answers for level and target only; log may still drop the record once it sees the message.
bool Logger::enabled(LogLevel level, std::string_view target) const {
  return filter_.enabled(level, target);
}

// Repeats the test of enabled, so callers may log without asking first. The clock is read only for
// a record that passes.
void Logger::log(LogLevel level, std::string_view target, std::string_view message) {
  if (!filter_.enabled(level, target) || !filter_.message_matches(message)) return;
  write_best_effort(
      quillmoor::dat::standard_error(),
      format_record(format_timestamp(std::time(nullptr)), level, target, message, colour_));
}

}  // namespace mimecat
