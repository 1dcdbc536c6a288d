// Little-endian reader over an in-memory byte span, and the record cursor built on it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "quillmoor_dat/bin_read_error.h"
#include "quillmoor_dat/internal/endian.h"

namespace quillmoor::dat {

// Reads little-endian integers and byte runs from `data`, which it does not own. The position may
// pass the end through align_to; the next read then fails with the end-of-data error.
class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::byte> data, std::uint64_t position = 0) noexcept
      : data_(data), pos_(position) {}

  std::uint64_t position() const noexcept { return pos_; }
  void set_position(std::uint64_t position) noexcept { pos_ = position; }
  // Bytes left from the position to the end; 0 when the position is past the end.
  std::size_t remaining() const noexcept {
    return pos_ >= data_.size() ? 0 : data_.size() - static_cast<std::size_t>(pos_);
  }
  std::span<const std::byte> data() const noexcept { return data_; }

  // The next n bytes, and the position moved past them; nothing, with the position unchanged,
  // when fewer remain. Nothing is copied or allocated.
  std::optional<std::span<const std::byte>> take(std::size_t n) noexcept;
  // The bytes of a string with a `width`-byte length before them (1, 2 or 4; the caller checks),
  // and the position moved past both; nothing, with the position unchanged, when the data ends
  // first. A lying length costs nothing.
  std::optional<std::span<const std::byte>> take_prefixed(std::uint32_t width) noexcept;
  // Moves the position up to the next multiple of `alignment` (a power of two) without checking
  // the end; false, with the position unchanged, when that would pass the largest position.
  [[nodiscard]] bool skip_to_alignment(std::uint64_t alignment) noexcept;

  [[nodiscard]] BinResult<std::uint8_t> read_u8();
  [[nodiscard]] BinResult<std::uint16_t> read_u16();
  [[nodiscard]] BinResult<std::uint32_t> read_u32();
  [[nodiscard]] BinResult<std::uint64_t> read_u64();
  // A view of the next n bytes of the underlying data.
  [[nodiscard]] BinResult<std::span<const std::byte>> read_bytes(std::size_t n);
  [[nodiscard]] BinResult<void> align_to(std::uint64_t alignment);

 private:
  std::span<const std::byte> data_;
  std::uint64_t pos_;
};

// Reads one record's fields in file order, one line per field:
//
//   RecordCursor in(reader, "QetEntry");
//   entry.file_id = in.u32("file_id");
//   entry.offset = in.u64("offset");
//   if (auto error = in.take_error()) return tl::make_unexpected(std::move(*error));
//
// Sticky: after the first failure every read returns zero (or empty) and records nothing, so a
// decoder stays straight-line code and the error keeps the first failing field's frame, which
// names the caller's line. Reads on the success path build no error value.
class RecordCursor {
 public:
  RecordCursor(BinaryReader& in, std::string_view record) noexcept : in_(in), record_(record) {}
  RecordCursor(const RecordCursor&) = delete;
  RecordCursor& operator=(const RecordCursor&) = delete;

  std::uint8_t u8(std::string_view field, SourceLocation where = SourceLocation::current()) {
    return static_cast<std::uint8_t>(integer(1, field, where));
  }
  std::uint16_t u16(std::string_view field, SourceLocation where = SourceLocation::current()) {
    return static_cast<std::uint16_t>(integer(2, field, where));
  }
  std::uint32_t u32(std::string_view field, SourceLocation where = SourceLocation::current()) {
    return static_cast<std::uint32_t>(integer(4, field, where));
  }
  std::uint64_t u64(std::string_view field, SourceLocation where = SourceLocation::current()) {
    return integer(8, field, where);
  }
  template <std::size_t N>
  std::array<std::byte, N> bytes(std::string_view field,
                                 SourceLocation where = SourceLocation::current()) {
    std::array<std::byte, N> out{};  // zeros stand in for the value after a failure
    if (const auto taken = take(N, field, where)) {
      std::copy(taken->begin(), taken->end(), out.begin());
    }
    return out;
  }

  // Takes over the error of a cursor for a record nested in this one's `field`, adding this
  // record's frame after the nested one's; nothing happens when `nested` is empty.
  void fail_within(std::optional<BinReadError> nested, std::string_view field,
                   SourceLocation where = SourceLocation::current());

  bool failed() const noexcept { return error_.has_value(); }
  // The first failure, framed; nothing when every read succeeded.
  std::optional<BinReadError> take_error() noexcept { return std::move(error_); }

 private:
  std::optional<std::span<const std::byte>> take(std::size_t n, std::string_view field,
                                                 SourceLocation where);
  std::uint64_t integer(std::size_t width, std::string_view field, SourceLocation where);
  void fail(BinReadError error, std::string_view field, SourceLocation where);

  BinaryReader& in_;
  std::string_view record_;
  std::optional<BinReadError> error_;
};

// Inline: a table decoder makes these calls for every string it reads.

inline std::optional<std::span<const std::byte>> BinaryReader::take(std::size_t n) noexcept {
  if (n > remaining()) return std::nullopt;
  const auto out = data_.subspan(static_cast<std::size_t>(pos_), n);
  pos_ += n;
  return out;
}

inline std::optional<std::span<const std::byte>> BinaryReader::take_prefixed(
    std::uint32_t width) noexcept {
  const std::size_t left = remaining();
  if (left < width) return std::nullopt;
  const std::byte* p = data_.data() + pos_;
  const std::uint64_t length = load_le(p, width);
  if (length > left - width) return std::nullopt;
  pos_ += width + length;
  return std::span<const std::byte>(p + width, static_cast<std::size_t>(length));
}

inline bool BinaryReader::skip_to_alignment(std::uint64_t alignment) noexcept {
  const std::uint64_t rem = pos_ % alignment;
  if (rem == 0) return true;
  const std::uint64_t step = alignment - rem;
  if (pos_ > std::numeric_limits<std::uint64_t>::max() - step) return false;
  pos_ += step;
  return true;
}

inline std::optional<std::span<const std::byte>> RecordCursor::take(std::size_t n,
                                                                    std::string_view field,
                                                                    SourceLocation where) {
  if (error_) return std::nullopt;
  const auto bytes = in_.take(n);
  if (!bytes) fail(BinReadError::eof(), field, where);
  return bytes;
}

inline std::uint64_t RecordCursor::integer(std::size_t width, std::string_view field,
                                           SourceLocation where) {
  const auto bytes = take(width, field, where);
  return bytes ? load_le(bytes->data(), width) : 0;
}

}  // namespace quillmoor::dat
