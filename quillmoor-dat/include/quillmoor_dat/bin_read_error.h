// Error value of the binary record reader: the cause plus "While parsing field" context frames.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

// Where in our sources a field is read. std::source_location would do, but the clang that builds
// the fuzz targets cannot provide it with this standard library; the builtins behind it work in
// both.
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

// One "While parsing field '{field}' in {record}" frame and where in our sources that field is
// read.
struct ContextFrame {
  std::string message;
  std::string file;  // relative to the checkout (the build maps the prefix away)
  std::uint32_t line = 0;
};

// An I/O error or an assertion failure, plus context frames, innermost first.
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

}  // namespace quillmoor::dat
