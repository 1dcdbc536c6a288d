/*
 * Renders a ChainError as text, with the message first and then its causes, which are numbered
 * from 0 only when there are several.
 */
#include "error_report.h"

#include <string_view>

#include <fmt/format.h>

namespace mimecat {
namespace {

// Appends `message`, starting each further line with `indent` so it stays under the first.
void append_indented(std::string& out, std::string_view message, std::string_view indent) {
  // Each pass consumes one line and its newline, so a message ending in a newline leaves a last
  // line holding just the indent.
  for (std::size_t at; (at = message.find('\n')) != std::string_view::npos;) {
    out.append(message.substr(0, at)).append("\n").append(indent);
    message.remove_prefix(at + 1);
  }
  out.append(message);
}

}  // namespace

std::string format_error_report(const quillmoor::content::ChainError& error) {
  std::string out = "Error: ";
  out.append(error.message());
  const auto& causes = error.causes();
  if (!causes.empty()) out.append("\n\nCaused by:");
  if (causes.size() == 1) {
    out.append("\n    ");
    append_indented(out, causes.front(), "    ");
  } else {
    for (std::size_t i = 0; i < causes.size(); ++i) {
      // The number takes five columns and ": " two, which matches the seven spaces given to
      // further lines.
      fmt::format_to(std::back_inserter(out), "\n{:>5}: ", i);
      append_indented(out, causes[i], "       ");
    }
  }
  out.append("\n");
  return out;
}

}  // namespace mimecat
