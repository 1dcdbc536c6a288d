#include "system/windows/wide_text.h"

#include <windows.h>

#include <cerrno>
#include <climits>

namespace quillmoor::dat {

tl::expected<std::wstring, IoError> wide_name(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return tl::make_unexpected(IoError::other("file name contained an unexpected NUL byte"));
  }
  if (text.empty()) return std::wstring();
  if (text.size() > INT_MAX) return tl::make_unexpected(IoError::from_errno(ENAMETOOLONG));
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return tl::make_unexpected(IoError::from_errno(EILSEQ));
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), n);
  return wide;
}

std::string utf8_name(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) return std::string();
  const int size = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string narrow(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), n, nullptr, nullptr);
  return narrow;
}

}  // namespace quillmoor::dat
