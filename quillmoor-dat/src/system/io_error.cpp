/*
 * Holds an I/O failure as either an errno number or a text, and words it for users and for
 * debugging. The factories put the number or the text in one payload, and the readers below ask
 * that payload, not the kind, which form to show.
 */
#include "quillmoor_dat/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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

// An error without a code gives an empty optional, which equals none of the three, so the answer
// is then false.
bool IoError::is_resource_exhaustion() const noexcept {
  const auto code = os_code();
  return code == EMFILE || code == ENFILE || code == ENOMEM;
}

std::string IoError::message() const {
  if (const int* code = std::get_if<int>(&payload_)) {
    char buf[256];
    // GNU strerror_r: may return a static string instead of filling buf.
    const char* text = ::strerror_r(*code, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, *code);
  }
  return std::get<std::string>(payload_);
}

std::string IoError::debug() const {
  if (const int* code = std::get_if<int>(&payload_)) {
    return fmt::format("Os {{ code: {}, message: \"{}\" }}", *code, message());
  }
  // Indexed by the kind's numeric value, so the names must keep the order of IoErrorKind.
  static constexpr const char* kKindNames[] = {"Os", "UnexpectedEof", "InvalidInput", "Other"};
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", kKindNames[static_cast<int>(kind_)],
                     std::get<std::string>(payload_));
}

}  // namespace quillmoor::dat
