/*
 * Builds I/O errors that hold either an errno value or a text, and renders them. The type held in
 * payload_ decides the path: os_code(), message() and debug() test for the int first and read the
 * string only when there is none. The factories therefore pair the Os kind with a number and the
 * other kinds with a text.
 */
#include "quillmoor_dat/io_error.h"

#include <cerrno>

#include <fmt/format.h>

#include "system/os_error_text.h"

namespace quillmoor::dat {

IoError IoError::from_errno(int code) { return IoError(IoErrorKind::Os, code); }
IoError IoError::unexpected_eof() {
  return IoError(IoErrorKind::UnexpectedEof, std::string("failed to fill whole buffer"));
}
IoError IoError::invalid_seek() {
  return IoError(IoErrorKind::InvalidInput,
                 std::string("invalid seek to a negative or overflowing position"));
}
IoError IoError::other(std::string message) {
  return IoError(IoErrorKind::Other, std::move(message));
}

std::optional<int> IoError::os_code() const noexcept {
  if (const int* code = std::get_if<int>(&payload_)) return *code;
  return std::nullopt;
}

bool IoError::is_resource_exhaustion() const noexcept {
  // A text error yields an empty optional, which equals none of the three codes, so the answer is
  // false.
  const auto code = os_code();
  return code == EMFILE || code == ENFILE || code == ENOMEM;
}

std::string IoError::message() const {
  if (const int* code = std::get_if<int>(&payload_)) {
    const OsErrorText shown = os_error_text(*code);
    return fmt::format("{} (os error {})", shown.text, shown.number);
  }
  return std::get<std::string>(payload_);
}

std::string IoError::debug() const {
  if (const int* code = std::get_if<int>(&payload_)) {
    return fmt::format("Os {{ code: {}, message: \"{}\" }}", os_error_text(*code).number,
                       message());
  }
  // Indexed by the value of kind_, so the order here must match that of IoErrorKind.
  static constexpr const char* kKindNames[] = {"Os", "UnexpectedEof", "InvalidInput", "Other"};
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", kKindNames[static_cast<int>(kind_)],
                     std::get<std::string>(payload_));
}

}  // namespace quillmoor::dat
