/*
 * Turns lower-level read errors into a message with a list of causes, and renders that as a
 * multi-line report. Causes run from outermost to root: each added context becomes the message and
 * pushes the previous one to the front.
 */
#include "quillmoor_content/chain_error.h"

#include <iterator>
#include <string_view>

#include <fmt/format.h>

namespace quillmoor::content {
namespace {

// Appends `message`, starting each further line with `indent` so it stays under the first.
void append_indented(std::string& out, std::string_view message, std::string_view indent) {
  for (std::size_t at; (at = message.find('\n')) != std::string_view::npos;) {
    out.append(message.substr(0, at)).append("\n").append(indent);
    message.remove_prefix(at + 1);
  }
  out.append(message);
}

}  // namespace

ChainError ChainError::from(const dat::DatError& error) {
  ChainError out(error.message());
  if (auto cause = error.cause_message()) out.causes_.push_back(std::move(*cause));
  return out;
}

ChainError ChainError::from(const dat::BinReadError& error) { return ChainError(error.message()); }

ChainError ChainError::context(std::string message) && {
  // Must run before message_ is replaced. Wrapping "a" in "b", then "c", leaves message "c" with
  // causes "b", "a".
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(message);
  return std::move(*this);
}

std::string format_error_report(const ChainError& error) {
  std::string out = "Error: ";
  out.append(error.message());
  const auto& causes = error.causes();
  if (!causes.empty()) out.append("\n\nCaused by:");
  if (causes.size() == 1) {
    out.append("\n    ");
    append_indented(out, causes.front(), "    ");
  } else {
    for (std::size_t i = 0; i < causes.size(); ++i) {
      // Five columns of number plus colon and space make seven, the width of the indent below.
      // With no causes this loop prints nothing.
      fmt::format_to(std::back_inserter(out), "\n{:>5}: ", i);
      append_indented(out, causes[i], "       ");
    }
  }
  out.append("\n");
  return out;
}

}  // namespace quillmoor::content
