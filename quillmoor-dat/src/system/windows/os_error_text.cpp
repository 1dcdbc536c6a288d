#include "quillmoor_dat/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quillmoor::dat {
namespace {

struct OsText {
  int code;          // this C library's errno value
  int linux_number;  // the number the same error has on Linux
  const char* text;  // and its text there
};

// The C library here numbers some errors differently and words most of them otherwise, so an error
// is shown with Linux's number and text: messages, and the scripts that match them, stay the same.
constexpr OsText kOsTexts[] = {
    {EPERM, 1, "Operation not permitted"},
    {ENOENT, 2, "No such file or directory"},
    {EINTR, 4, "Interrupted system call"},
    {EIO, 5, "Input/output error"},
    {EBADF, 9, "Bad file descriptor"},
    {EAGAIN, 11, "Resource temporarily unavailable"},
    {ENOMEM, 12, "Cannot allocate memory"},
    {EACCES, 13, "Permission denied"},
    {EBUSY, 16, "Device or resource busy"},
    {EEXIST, 17, "File exists"},
    {EXDEV, 18, "Invalid cross-device link"},
    {ENOTDIR, 20, "Not a directory"},
    {EISDIR, 21, "Is a directory"},
    {EINVAL, 22, "Invalid argument"},
    {ENFILE, 23, "Too many open files in system"},
    {EMFILE, 24, "Too many open files"},
    {EFBIG, 27, "File too large"},
    {ENOSPC, 28, "No space left on device"},
    {ESPIPE, 29, "Illegal seek"},
    {EROFS, 30, "Read-only file system"},
    {EPIPE, 32, "Broken pipe"},
    {ENAMETOOLONG, 36, "File name too long"},
    {ENOSYS, 38, "Function not implemented"},
    {ENOTEMPTY, 39, "Directory not empty"},
    {ELOOP, 40, "Too many levels of symbolic links"},
    {EILSEQ, 84, "Invalid or incomplete multibyte or wide character"},
    {ENOTSUP, 95, "Operation not supported"},
};

const OsText* known_text(int code) noexcept {
  for (const OsText& known : kOsTexts) {
    if (known.code == code) return &known;
  }
  return nullptr;
}

}  // namespace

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
  const auto code = os_code();
  return code == EMFILE || code == ENFILE || code == ENOMEM;
}

std::string IoError::message() const {
  if (const int* code = std::get_if<int>(&payload_)) {
    if (const OsText* known = known_text(*code)) {
      return fmt::format("{} (os error {})", known->text, known->linux_number);
    }
    return fmt::format("{} (os error {})", std::strerror(*code), *code);
  }
  return std::get<std::string>(payload_);
}

std::string IoError::debug() const {
  if (const int* code = std::get_if<int>(&payload_)) {
    const OsText* known = known_text(*code);
    return fmt::format("Os {{ code: {}, message: \"{}\" }}", known ? known->linux_number : *code,
                       message());
  }
  static constexpr const char* kKindNames[] = {"Os", "UnexpectedEof", "InvalidInput", "Other"};
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", kKindNames[static_cast<int>(kind_)],
                     std::get<std::string>(payload_));
}

}  // namespace quillmoor::dat
