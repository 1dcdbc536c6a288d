/*
 * Lists a folder's names one at a time as UTF-8, without "." and "..". The system call that starts
 * a search also returns its first entry, so opening keeps that entry as pending and next() uses it
 * before fetching another. After close(), or once moved from, a listing just reports its end.
 */
#include "quillmoor_dat/folder_listing.h"

#include <windows.h>

#include <cerrno>
#include <string_view>

#include "system/windows/wide_text.h"
#include "system/windows/windows_error.h"

namespace quillmoor::dat {

// Owns the search handle, so it cannot be copied: two owners would close it twice. An invalid
// handle marks a listing with nothing to search.
struct FolderListing::Open {
  Open(HANDLE f, const WIN32_FIND_DATAW& first) noexcept : find(f), pending(first) {}
  ~Open() {
    if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
  }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  HANDLE find;
  WIN32_FIND_DATAW pending;  // found and not yet returned, while has_pending
  bool has_pending = true;
};

FolderListing::FolderListing(std::unique_ptr<Open> open) noexcept : open_(std::move(open)) {}
// Defaulted here, where Open is complete, since unique_ptr needs that to delete it.
FolderListing::FolderListing(FolderListing&&) noexcept = default;
FolderListing& FolderListing::operator=(FolderListing&&) noexcept = default;
FolderListing::~FolderListing() = default;

tl::expected<FolderListing, IoError> FolderListing::open(const std::string& path) {
  auto folder = native_path(path);
  if (!folder) return tl::make_unexpected(std::move(folder.error()));
  // Asked before searching, so that a file given as the folder yields ENOTDIR.
  const DWORD attributes = ::GetFileAttributesW(folder->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return tl::make_unexpected(last_windows_error());
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return tl::make_unexpected(IoError::from_errno(ENOTDIR));
  }
  std::wstring pattern = *folder;
  // A separator is added only if missing: "data" becomes "data\*", while "C:\" becomes "C:\*".
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW first;
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &first,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    // A drive's root holds no "." or "..": empty, it gives no first name at all.
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return tl::make_unexpected(last_windows_error());
    auto open = std::make_unique<Open>(find, first);
    open->has_pending = false;
    return FolderListing(std::move(open));
  }
  return FolderListing(std::make_unique<Open>(find, first));
}

tl::expected<std::optional<std::string>, IoError> FolderListing::next() {
  if (!open_) return std::nullopt;
  for (;;) {
    if (!open_->has_pending) {
      if (open_->find == INVALID_HANDLE_VALUE) return std::nullopt;
      if (!::FindNextFileW(open_->find, &open_->pending)) {
        if (::GetLastError() == ERROR_NO_MORE_FILES) return std::nullopt;
        return tl::make_unexpected(last_windows_error());
      }
    }
    // Cleared before the name is checked, so that skipping "." fetches the next entry instead of
    // meeting the same one forever.
    open_->has_pending = false;
    const std::wstring_view name = open_->pending.cFileName;
    if (name == L"." || name == L"..") continue;
    return utf8_name(name);
  }
}

void FolderListing::close() noexcept { open_.reset(); }

}  // namespace quillmoor::dat
