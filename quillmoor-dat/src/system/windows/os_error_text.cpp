#include "system/os_error_text.h"

#include <cerrno>
#include <cstring>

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

OsErrorText os_error_text(int code) {
  if (const OsText* known = known_text(code)) return OsErrorText{known->text, known->linux_number};
  return OsErrorText{std::strerror(code), code};
}

}  // namespace quillmoor::dat
