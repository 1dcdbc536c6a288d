/*
 * Reads little-endian values from a byte span, with pos_ as the state that successful reads and
 * skips move. The take calls report failure as an empty optional, which the read_ methods turn
 * into a BinReadError. RecordCursor runs over the same reader but holds the first error itself:
 * later reads return empty or zero values and leave the reader alone, so a caller can read several
 * fields and check once.
 */
#include "quillmoor_dat/binary_reader.h"

#include <limits>

#include "quillmoor_dat/internal/endian.h"

namespace quillmoor::dat {

// pos_ moves only on success, so a failed take consumes nothing.
std::optional<std::span<const std::byte>> BinaryReader::take(std::size_t n) noexcept {
  if (n > remaining()) return std::nullopt;
  const auto out = data_.subspan(static_cast<std::size_t>(pos_), n);
  pos_ += n;
  return out;
}

std::optional<std::span<const std::byte>> BinaryReader::take_prefixed(std::uint32_t width) noexcept {
  const std::size_t left = remaining();
  if (left < width) return std::nullopt;
  const std::byte* p = data_.data() + pos_;
  const std::uint64_t length = load_le(p, width);
  // Subtracting from left avoids the overflow that width + length could hit. With 10 bytes left
  // and width 2, a length of 8 fits and 9 fails, with pos_ still before the prefix.
  if (length > left - width) return std::nullopt;
  pos_ += width + length;
  return std::span<const std::byte>(p + width, static_cast<std::size_t>(length));
}

// alignment must not be zero. Position 13 with alignment 4 gives rem 1 and step 3, so 16. The end
// of the data is not checked; only a position that would wrap past 64 bits fails.
bool BinaryReader::skip_to_alignment(std::uint64_t alignment) noexcept {
  const std::uint64_t rem = pos_ % alignment;
  if (rem == 0) return true;
  const std::uint64_t step = alignment - rem;
  if (pos_ > std::numeric_limits<std::uint64_t>::max() - step) return false;
  pos_ += step;
  return true;
}

BinResult<std::span<const std::byte>> BinaryReader::read_bytes(std::size_t n) {
  const auto out = take(n);
  if (!out) return tl::make_unexpected(BinReadError::eof());
  return *out;
}

namespace {
template <typename T>
BinResult<T> read_le(BinaryReader& in) {
  const auto bytes = in.take(sizeof(T));
  if (!bytes) return tl::make_unexpected(BinReadError::eof());
  return static_cast<T>(load_le(bytes->data(), sizeof(T)));
}
}  // namespace

BinResult<std::uint8_t> BinaryReader::read_u8() { return read_le<std::uint8_t>(*this); }
BinResult<std::uint16_t> BinaryReader::read_u16() { return read_le<std::uint16_t>(*this); }
BinResult<std::uint32_t> BinaryReader::read_u32() { return read_le<std::uint32_t>(*this); }
BinResult<std::uint64_t> BinaryReader::read_u64() { return read_le<std::uint64_t>(*this); }

BinResult<void> BinaryReader::align_to(std::uint64_t alignment) {
  if (!skip_to_alignment(alignment)) return tl::make_unexpected(BinReadError::io(IoError::invalid_seek()));
  return {};
}

void RecordCursor::fail(BinReadError error, std::string_view field, SourceLocation where) {
  error_ = std::move(error).with_field(field, record_, where);
}

std::optional<std::span<const std::byte>> RecordCursor::take(std::size_t n, std::string_view field,
                                                             SourceLocation where) {
  if (error_) return std::nullopt;
  const auto bytes = in_.take(n);
  if (!bytes) fail(BinReadError::eof(), field, where);
  return bytes;
}

// Zero stands for a failed read as well as a stored zero, so the cursor's error must be checked
// before the value is used.
std::uint64_t RecordCursor::integer(std::size_t width, std::string_view field, SourceLocation where) {
  const auto bytes = take(width, field, where);
  return bytes ? load_le(bytes->data(), width) : 0;
}

std::string_view RecordCursor::prefixed(std::uint32_t width, std::string_view field, SourceLocation where) {
  if (error_) return {};
  const auto bytes = in_.take_prefixed(width);
  if (!bytes) {
    fail(BinReadError::eof(), field, where);
    return {};
  }
  // The view points at the bytes behind the reader, so it must not outlive them.
  return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

void RecordCursor::align(std::uint64_t alignment, std::string_view field, SourceLocation where) {
  if (!error_ && !in_.skip_to_alignment(alignment)) fail(BinReadError::io(IoError::invalid_seek()), field, where);
}

void RecordCursor::fail_within(std::optional<BinReadError> nested, std::string_view field, SourceLocation where) {
  if (!error_ && nested) fail(std::move(*nested), field, where);
}

}  // namespace quillmoor::dat
