#include "quillmoor_content/log.h"

namespace quillmoor::content {
namespace {
LogSink* g_sink = nullptr;  // set once by the command before any content is opened
}  // namespace

void set_log_sink(LogSink* sink) noexcept { g_sink = sink; }
LogSink* log_sink() noexcept { return g_sink; }

}  // namespace quillmoor::content
