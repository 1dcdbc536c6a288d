// Little-endian reader over an in-memory byte span, and its error value with context frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

// Where in our sources a field is read. std::source_location would do, but the clang that builds
// the fuzz targets cannot provide it with this standard library; the builtins behind it work in both.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint32_t line = __builtin_LINE()) noexcept {
    return SourceLocation{file, line};
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint32_t line() const noexcept { return line_; }

  const char* file_;
  std::uint32_t line_;
};

// One "While parsing field '{field}' in {record}" frame and where in our sources that field is read.
struct ContextFrame {
  std::string message;
  std::string file;  // relative to the checkout (the build maps the prefix away)
  std::uint32_t line = 0;
};

// Error of the binary record reader: an I/O error or an assertion failure, plus context frames,
// innermost first.
class BinReadError {
 public:
  struct Assertion {
    std::uint64_t position;
    std::string message;
  };

  static BinReadError io(IoError error);
  static BinReadError eof() { return io(IoError::unexpected_eof()); }
  static BinReadError assertion(std::uint64_t position, std::string message);

  // Appends the frame "While parsing field '{field}' in {record}"; the outermost frame goes last.
  BinReadError with_field(std::string_view field, std::string_view record,
                          SourceLocation where = SourceLocation::current()) &&;

  const std::variant<IoError, Assertion>& kind() const noexcept { return kind_; }
  const std::vector<ContextFrame>& frames() const noexcept { return frames_; }

  // Without frames: the wrapped error's text ("{message} at 0x{pos:x}" for an assertion).
  // With frames: the multi-line backtrace report, bold written as ESC[1m / ESC[22m.
  std::string message() const;
  // The wrapped error's text alone, without frames.
  std::string inner_message() const;

 private:
  explicit BinReadError(std::variant<IoError, Assertion> kind) : kind_(std::move(kind)) {}
  std::variant<IoError, Assertion> kind_;
  std::vector<ContextFrame> frames_;
};

template <typename T>
using BinResult = tl::expected<T, BinReadError>;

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

  [[nodiscard]] BinResult<std::uint8_t> read_u8();
  [[nodiscard]] BinResult<std::uint16_t> read_u16();
  [[nodiscard]] BinResult<std::uint32_t> read_u32();
  [[nodiscard]] BinResult<std::uint64_t> read_u64();
  // A view of the next n bytes of the underlying data; nothing is copied or allocated.
  [[nodiscard]] BinResult<std::span<const std::byte>> read_bytes(std::size_t n);
  template <std::size_t N>
  [[nodiscard]] BinResult<std::array<std::byte, N>> read_array() {
    auto bytes = read_bytes(N);
    if (!bytes) return tl::make_unexpected(std::move(bytes.error()));
    std::array<std::byte, N> out;  // filled just below
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
  }
  // Moves the position up to the next multiple of `alignment` (a power of two); never checks the end.
  [[nodiscard]] BinResult<void> align_to(std::uint64_t alignment);

 private:
  std::span<const std::byte> data_;
  std::uint64_t pos_;
};

}  // namespace quillmoor::dat
