// The content layer's logging hook. The command plugs its logger in; with none, nothing is logged.
#pragma once

#include <string_view>

namespace quillmoor::content {

enum class LogLevel { Error = 1, Warn, Info, Debug, Trace };

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool enabled(LogLevel level, std::string_view target) const = 0;
  // Writes the record if the filter admits it.
  virtual void log(LogLevel level, std::string_view target, std::string_view message) = 0;
};

// Process-wide; not owned. Installed once before any content is opened.
void set_log_sink(LogSink* sink) noexcept;
LogSink* log_sink() noexcept;

inline bool log_enabled(LogLevel level, std::string_view target) {
  LogSink* sink = log_sink();
  return sink != nullptr && sink->enabled(level, target);
}

}  // namespace quillmoor::content
