#include "quillmoor_dat/input_folder.h"

#include <windows.h>

#include <cerrno>
#include <string_view>

#include "quillmoor_dat/output_folder.h"
#include "system/windows/wide_text.h"
#include "system/windows/windows_error.h"

namespace quillmoor::dat {
namespace {

using Reason = FileBeneathRefusal::Reason;

tl::unexpected<FileBeneathRefusal> refused(Reason reason, std::size_t reached, IoError error) {
  return tl::make_unexpected(FileBeneathRefusal{reason, reached, std::move(error)});
}

tl::expected<std::wstring, IoError> path_of(HANDLE file) {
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

}  // namespace

tl::expected<FileDescriptor, IoError> open_input_folder(const std::string& path) {
  auto name = native_path(path);
  if (!name) return tl::make_unexpected(std::move(name.error()));
  FileDescriptor folder(::CreateFileW(name->c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.is_open()) return tl::make_unexpected(last_windows_error());
  BY_HANDLE_FILE_INFORMATION info;  // filled by the call
  if (!::GetFileInformationByHandle(folder.get(), &info)) {
    return tl::make_unexpected(last_windows_error());
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return tl::make_unexpected(IoError::from_errno(ENOTDIR));
  }
  return folder;
}

// The system has no walk that stays beneath a folder: both walks go part by part, and a reparse
// point anywhere on the way is refused, not followed.
tl::expected<FileDescriptor, FileBeneathRefusal> open_file_beneath(NativeFile folder,
                                                                   const std::string& relative,
                                                                   Walk) {
  if (relative.starts_with('/') || relative.starts_with('\\') ||
      (relative.size() >= 2 && relative[1] == ':')) {
    return refused(Reason::Absolute, 0, IoError::from_errno(EXDEV));
  }
  const std::size_t slash = relative.rfind('/');
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  auto parent = open_folder_beneath(
      folder, slash == std::string::npos ? "" : std::string_view(relative).substr(0, slash),
      MissingFolder::Fail);
  if (!parent) {
    switch (parent.error().reason) {
      case BeneathRefusal::Reason::SymbolicLink:
        return refused(Reason::SymbolicLink, parent.error().reached, parent.error().error);
      case BeneathRefusal::Reason::ClimbsOut:
        return refused(Reason::ClimbsOut, parent.error().reached, parent.error().error);
      case BeneathRefusal::Reason::NotAFolder:
      case BeneathRefusal::Reason::System:
        break;
    }
    return refused(Reason::System, parent.error().reached, parent.error().error);
  }
  if (name == "..") return refused(Reason::ClimbsOut, relative.size(), IoError::from_errno(EXDEV));
  if (name.empty() || name == ".") {
    return refused(Reason::NotRegular, 0, IoError::other("not a regular file"));
  }
  // A separator or a stream colon of the system's own would name another file than the part.
  if (name.find_first_of(std::string_view("\\:", 2)) != std::string::npos) {
    return refused(Reason::System, 0, IoError::from_errno(EINVAL));
  }
  auto parent_path = path_of(parent->get());
  if (!parent_path) return refused(Reason::System, 0, parent_path.error());
  auto wide = wide_name(name);
  if (!wide) return refused(Reason::System, 0, wide.error());
  const std::wstring path = *parent_path + L"\\" + *wide;
  // The reparse point itself, not where it leads; backup semantics so a folder opens too and is
  // refused below as not regular.
  FileDescriptor opened(::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                      nullptr));
  if (!opened.is_open()) return refused(Reason::System, 0, last_windows_error());
  BY_HANDLE_FILE_INFORMATION info;  // filled by the call
  if (!::GetFileInformationByHandle(opened.get(), &info)) {
    return refused(Reason::System, 0, last_windows_error());
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return refused(Reason::SymbolicLink, relative.size(), IoError::from_errno(ELOOP));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      ::GetFileType(opened.get()) != FILE_TYPE_DISK) {
    return refused(Reason::NotRegular, 0, IoError::other("not a regular file"));
  }
  // What was opened must be the name itself, up to case: a link the attributes do not show
  // (Wine's view of a Unix link), a trailing dot or space dropped, or a short alias leads elsewhere.
  auto reached = path_of(opened.get());
  if (!reached) return refused(Reason::System, 0, reached.error());
  if (::CompareStringOrdinal(reached->c_str(), static_cast<int>(reached->size()), path.c_str(),
                             static_cast<int>(path.size()), TRUE) != CSTR_EQUAL) {
    return refused(Reason::SymbolicLink, relative.size(), IoError::from_errno(ELOOP));
  }
  return opened;
}

}  // namespace quillmoor::dat
