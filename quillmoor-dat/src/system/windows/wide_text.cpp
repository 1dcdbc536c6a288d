#include "system/windows/wide_text.h"

#include <windows.h>

#include <cerrno>
#include <climits>

#include "system/windows/windows_error.h"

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

namespace {

bool is_separator(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }

// 0 when `prefix` names a folder; else the errno that POSIX resolution gives for going on there.
int folder_error(const std::wstring& prefix) {
  const DWORD attributes = ::GetFileAttributesW(prefix.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return errno_from_windows(::GetLastError());
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ENOTDIR;
}

}  // namespace

tl::expected<std::wstring, IoError> native_path(std::string_view path) {
  auto wide = wide_name(path);
  if (!wide) return wide;
  const std::wstring& p = *wide;
  std::size_t start = 0;
  while (start < p.size()) {
    std::size_t end = start;
    while (end < p.size() && !is_separator(p[end])) ++end;
    if (end - start == 2 && p.compare(start, 2, L"..") == 0 && start > 0) {
      if (const int code = folder_error(p.substr(0, start)); code != 0) {
        return tl::make_unexpected(IoError::from_errno(code));
      }
    }
    start = end + 1;
  }
  std::size_t kept = p.size();
  while (kept > 0 && is_separator(p[kept - 1])) --kept;
  // "C:\" and "\" are folders however they are spelt.
  if (kept < p.size() && kept > 0 && p[kept - 1] != L':') {
    const std::wstring named = p.substr(0, kept);
    if (::GetFileAttributesW(named.c_str()) != INVALID_FILE_ATTRIBUTES &&
        folder_error(named) == ENOTDIR) {
      return tl::make_unexpected(IoError::from_errno(ENOTDIR));
    }
  }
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

tl::expected<std::wstring, IoError> path_of(void* file) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return tl::make_unexpected(last_windows_error());
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n + 1);
  }
}

}  // namespace quillmoor::dat
