// The process-wide logger: a filter read from MIMECAT_LOG, records on standard error.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "colour.h"
#include "quillmoor_content/log.h"

namespace re2 {
class RE2;
}

namespace mimecat {

using quillmoor::content::LogLevel;

// The most verbose level a directive admits; Off admits nothing.
enum class LevelFilter { Off = 0, Error, Warn, Info, Debug, Trace };

struct LogDirective {
  std::optional<std::string> target;  // absent: every target
  LevelFilter level;
  friend bool operator==(const LogDirective&, const LogDirective&) = default;
};

// Immutable once built. Directives are kept shortest target first, one per target.
class LogFilter {
 public:
  // Builds from the filter text; rejected pieces are appended to `warnings`.
  static LogFilter parse(std::string_view value, std::vector<std::string>& warnings);
  LogFilter(LogFilter&&) noexcept;
  LogFilter& operator=(LogFilter&&) noexcept;
  ~LogFilter();

  // Level and target only; the message expression needs the formatted message.
  bool enabled(LogLevel level, std::string_view target) const;
  bool message_matches(std::string_view message) const;

 private:
  LogFilter() = default;
  std::vector<LogDirective> directives_;
  std::unique_ptr<re2::RE2> regex_;  // null: every message matches
};

// The log style variable: "always", "never", or anything else for the automatic rule.
bool log_colour(std::optional<std::string_view> style, const ColourEnv& env,
                bool stderr_is_terminal);

// RFC 3339 in UTC with whole seconds, e.g. 2025-03-01T09:30:05Z.
std::string format_timestamp(std::time_t when);

// One record as written, with its final newline.
std::string format_record(std::string_view timestamp, LogLevel level, std::string_view target,
                          std::string_view message, bool colour);

class Logger final : public quillmoor::content::LogSink {
 public:
  Logger(LogFilter filter, bool colour) : filter_(std::move(filter)), colour_(colour) {}

  // Reads MIMECAT_LOG and MIMECAT_LOG_STYLE, writing a warning line to standard error for each
  // rejected piece of the filter.
  static Logger from_env();

  bool enabled(LogLevel level, std::string_view target) const override;
  void log(LogLevel level, std::string_view target, std::string_view message) override;

 private:
  LogFilter filter_;
  bool colour_;
};

}  // namespace mimecat
