/*
 * Builds and prints read errors, and reads little-endian integers from a byte span. The integer
 * reads go through read_bytes, which checks the bounds and advances the position, and they pass
 * its error on unchanged. Callers add context with with_field on the way out, innermost field
 * first, and message prints the frames in that order. align_to moves the same position without
 * looking at the end of the data.
 */
#include "quillmoor_dat/binary_reader.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace quillmoor::dat {
namespace {

constexpr std::string_view kBoldOn = "\x1b[1m";
constexpr std::string_view kBoldOff = "\x1b[22m";

std::string heavy_rule(std::size_t count) {
  std::string out;
  // The rule character is three bytes long in UTF-8.
  out.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) out += "\u2501";
  return out;
}

}  // namespace

BinReadError BinReadError::io(IoError error) { return BinReadError(std::move(error)); }

BinReadError BinReadError::assertion(std::uint64_t position, std::string message) {
  return BinReadError(Assertion{position, std::move(message)});
}

BinReadError BinReadError::with_field(std::string_view field, std::string_view record,
                                      SourceLocation where) && {
  frames_.push_back(ContextFrame{fmt::format("While parsing field '{}' in {}", field, record),
                                 where.file_name(), static_cast<std::uint32_t>(where.line())});
  return std::move(*this);
}

std::string BinReadError::inner_message() const {
  if (const auto* io = std::get_if<IoError>(&kind_)) return io->message();
  const auto& a = std::get<Assertion>(kind_);
  return fmt::format("{} at 0x{:x}", a.message, a.position);
}

std::string BinReadError::message() const {
  // Without frames the caller gets the bare text, with no rules or escape codes.
  if (frames_.empty()) return inner_message();
  std::string out = fmt::format("\n{} Backtrace {}\n\n", heavy_rule(40), heavy_rule(40));
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const ContextFrame& f = frames_[i];
    if (i == 0) {
      // Only the first frame shows the error text; {:11} pads an empty string so that the frame's
      // text starts below it, past the width of " 0: Error: ".
      fmt::format_to(std::back_inserter(out), " {}: {}Error: {}{}\n{:11}{}{}{}\n", i, kBoldOn, inner_message(),
                     kBoldOff, "", kBoldOn, f.message, kBoldOff);
    } else {
      fmt::format_to(std::back_inserter(out), " {}: {}{}{}\n", i, kBoldOn, f.message, kBoldOff);
    }
    if (!f.file.empty()) fmt::format_to(std::back_inserter(out), "     at {}:{}\n", f.file, f.line);
  }
  // 40 + 11 + 40 columns, as wide as the header line.
  fmt::format_to(std::back_inserter(out), "\n{}\n\n", heavy_rule(91));
  return out;
}

BinResult<std::span<const std::byte>> BinaryReader::read_bytes(std::size_t n) {
  // Checked before pos_ moves, so a failed read leaves the position where it was.
  if (n > remaining()) return tl::make_unexpected(BinReadError::eof());
  auto out = data_.subspan(static_cast<std::size_t>(pos_), n);
  pos_ += n;
  return out;
}

BinResult<std::uint8_t> BinaryReader::read_u8() {
  auto b = read_bytes(1);
  if (!b) return tl::make_unexpected(std::move(b.error()));
  return std::to_integer<std::uint8_t>((*b)[0]);
}

namespace {
template <typename T>
T load_le(std::span<const std::byte> b) {
  T v = 0;
  // Byte i lands at bit 8 * i, so 0x34, 0x12 gives 0x1234. The shift promotes narrow types to int,
  // hence the cast back to T.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(std::to_integer<T>(b[i]) << (8 * i));
  return v;
}
}  // namespace

BinResult<std::uint16_t> BinaryReader::read_u16() {
  auto b = read_bytes(2);
  if (!b) return tl::make_unexpected(std::move(b.error()));
  return load_le<std::uint16_t>(*b);
}

BinResult<std::uint32_t> BinaryReader::read_u32() {
  auto b = read_bytes(4);
  if (!b) return tl::make_unexpected(std::move(b.error()));
  return load_le<std::uint32_t>(*b);
}

BinResult<std::uint64_t> BinaryReader::read_u64() {
  auto b = read_bytes(8);
  if (!b) return tl::make_unexpected(std::move(b.error()));
  return load_le<std::uint64_t>(*b);
}

// alignment must be non-zero. Position 6 with alignment 4 gives rem 2 and step 2, so 8.
BinResult<void> BinaryReader::align_to(std::uint64_t alignment) {
  const std::uint64_t rem = pos_ % alignment;
  if (rem == 0) return {};
  const std::uint64_t step = alignment - rem;
  // Tests the sum without forming it, since an unsigned sum would wrap round to a small position.
  if (pos_ > std::numeric_limits<std::uint64_t>::max() - step) {
    return tl::make_unexpected(BinReadError::io(IoError::invalid_seek()));
  }
  pos_ += step;
  return {};
}

}  // namespace quillmoor::dat
