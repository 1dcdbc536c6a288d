// The text forms of a binary read error: the inner message and the framed backtrace report.
#include "quillmoor_dat/bin_read_error.h"

#include <iterator>

#include <fmt/format.h>

namespace quillmoor::dat {
namespace {

constexpr std::string_view kBoldOn = "\x1b[1m";
constexpr std::string_view kBoldOff = "\x1b[22m";

// U+2501 takes three bytes in UTF-8, so a rule of 40 reserves 120 bytes.
std::string heavy_rule(std::size_t count) {
  std::string out;
  out.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) out += "\u2501";
  return out;
}

}  // namespace

BinReadError BinReadError::io(IoError error) { return BinReadError(std::move(error)); }

BinReadError BinReadError::assertion(std::uint64_t position, std::string message) {
  return BinReadError(Assertion{position, std::move(message)});
}

// Works on an rvalue and moves it back out, so calls can be chained as the error travels up. Each
// call appends, so frames_ runs from the innermost field to the outermost.
BinReadError BinReadError::with_field(std::string_view field, std::string_view record,
                                      SourceLocation where) && {
  frames_.push_back(ContextFrame{fmt::format("While parsing field '{}' in {}", field, record),
                                 where.file_name(), static_cast<std::uint32_t>(where.line())});
  return std::move(*this);
}

std::string BinReadError::inner_message() const {
  if (const auto* io = std::get_if<IoError>(&kind_)) return io->message();
  const auto& a = std::get<Assertion>(kind_);
  // A position of 26 prints as 0x1a.
  return fmt::format("{} at 0x{:x}", a.message, a.position);
}

std::string BinReadError::message() const {
  if (frames_.empty()) return inner_message();
  std::string out = fmt::format("\n{} Backtrace {}\n\n", heavy_rule(40), heavy_rule(40));
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const ContextFrame& f = frames_[i];
    if (i == 0) {
      // Frame 0 also carries the error itself. The empty string padded to 11 columns puts the
      // frame text under the error text, as " 0: " and "Error: " take 4 + 7 and the bold codes
      // take none.
      fmt::format_to(std::back_inserter(out), " {}: {}Error: {}{}\n{:11}{}{}{}\n", i, kBoldOn,
                     inner_message(), kBoldOff, "", kBoldOn, f.message, kBoldOff);
    } else {
      fmt::format_to(std::back_inserter(out), " {}: {}{}{}\n", i, kBoldOn, f.message, kBoldOff);
    }
    if (!f.file.empty()) fmt::format_to(std::back_inserter(out), "     at {}:{}\n", f.file, f.line);
  }
  // 91 matches the header: 40, then 11 for the word with its spaces, then 40.
  fmt::format_to(std::back_inserter(out), "\n{}\n\n", heavy_rule(91));
  return out;
}

}  // namespace quillmoor::dat
