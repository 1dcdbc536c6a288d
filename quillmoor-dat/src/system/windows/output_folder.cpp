#include "quillmoor_dat/output_folder.h"

#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "quillmoor_dat/utf8.h"
#include "system/windows/wide_text.h"
#include "system/windows/windows_error.h"

namespace quillmoor::dat {
namespace {

// A part that the system would read as more than one step, or as another place: a separator of
// its own, a drive or stream colon.
bool is_plain_part(std::string_view part) {
  return !part.empty() && part != "." && part != ".." &&
         part.find_first_of(std::string_view("\0\\:", 3)) == std::string_view::npos;
}

// Checked whole before anything is made, so that a refused path leaves no folder behind.
bool is_plain_relative(std::string_view relative) {
  for (;;) {
    const std::size_t slash = relative.find('/');
    if (!is_plain_part(relative.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}

// Opens the part itself, never what a reparse point there leads to. Folders stay open, and so
// cannot be renamed or removed, while files are written beneath them.
HANDLE open_part(const std::wstring& path) {
  return ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

tl::expected<FileDescriptor, BeneathRefusal> open_folder_beneath(NativeFile root,
                                                                 std::string_view relative,
                                                                 MissingFolder missing) {
  const auto system_error = [](std::size_t reached, IoError error) {
    return tl::make_unexpected(
        BeneathRefusal{BeneathRefusal::Reason::System, reached, std::move(error)});
  };
  auto root_path = path_of(root);
  if (!root_path) return system_error(0, root_path.error());
  FileDescriptor current(open_part(*root_path));
  if (!current.is_open()) return system_error(0, last_windows_error());
  std::wstring at = *root_path;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string_view part = relative.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    const auto refused = [&](BeneathRefusal::Reason reason, int code) {
      return tl::make_unexpected(BeneathRefusal{reason, slash, IoError::from_errno(code)});
    };
    if (part == "..") return refused(BeneathRefusal::Reason::ClimbsOut, EXDEV);
    if (!is_plain_part(part)) return refused(BeneathRefusal::Reason::System, EINVAL);
    auto name = wide_name(part);
    if (!name) return system_error(slash, name.error());
    const std::wstring next_path = at + L"\\" + *name;
    FileDescriptor next(open_part(next_path));
    if (!next.is_open() && missing == MissingFolder::Make &&
        (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND)) {
      if (!::CreateDirectoryW(next_path.c_str(), nullptr) &&
          ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return system_error(slash, last_windows_error());
      }
      next = FileDescriptor(open_part(next_path));
    }
    if (!next.is_open()) return system_error(slash, last_windows_error());
    BY_HANDLE_FILE_INFORMATION info;  // filled by the call
    if (!::GetFileInformationByHandle(next.get(), &info)) {
      return system_error(slash, last_windows_error());
    }
    // A symbolic link or a junction: never followed.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return refused(BeneathRefusal::Reason::SymbolicLink, ELOOP);
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return refused(BeneathRefusal::Reason::NotAFolder, ENOTDIR);
    }
    // What was opened must be the part itself, up to case. A link the attributes do not show
    // (a file system's own, or Wine's view of a Unix link) leads elsewhere, and so does a name the
    // system rewrites: a trailing dot or space dropped, a short 8.3 alias.
    auto reached = path_of(next.get());
    if (!reached) return system_error(slash, reached.error());
    if (::CompareStringOrdinal(reached->c_str(), static_cast<int>(reached->size()),
                               next_path.c_str(), static_cast<int>(next_path.size()),
                               TRUE) != CSTR_EQUAL) {
      return refused(BeneathRefusal::Reason::SymbolicLink, ELOOP);
    }
    current = std::move(next);
    at = std::move(*reached);
  }
  return current;
}

tl::expected<OutputFolder, IoError> OutputFolder::open(const std::string& path) {
  auto name = native_path(path);
  if (!name) return tl::make_unexpected(std::move(name.error()));
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(*name), error);
  if (error) {
    // The C library's errno where it made the call, Windows' own code where it asked the system.
    const int code = error.category() == std::generic_category() ? error.value()
                                                                 : errno_from_windows(error.value());
    return tl::make_unexpected(IoError::from_errno(code));
  }
  // The folder the user named, links followed.
  FileDescriptor root(::CreateFileW(name->c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!root.is_open()) return tl::make_unexpected(last_windows_error());
  return OutputFolder(path, std::move(root));
}

tl::expected<NativeFile, IoError> OutputFolder::folder_for(std::string_view relative) {
  if (relative.empty()) return root_.get();
  if (last_.is_open() && relative == last_relative_) return last_.get();
  auto opened = open_folder_beneath(root_.get(), relative, MissingFolder::Make);
  if (!opened) {
    const BeneathRefusal& refusal = opened.error();
    const std::string shown =
        utf8_lossy(fmt::format("{}/{}", path_, relative.substr(0, refusal.reached)));
    switch (refusal.reason) {
      case BeneathRefusal::Reason::SymbolicLink:
        return tl::make_unexpected(IoError::other(fmt::format(
            "{} is a symbolic link; links inside the folder are never followed", shown)));
      case BeneathRefusal::Reason::NotAFolder:
        return tl::make_unexpected(IoError::other(fmt::format("{} is not a folder", shown)));
      case BeneathRefusal::Reason::ClimbsOut:
      case BeneathRefusal::Reason::System:
        break;
    }
    return tl::make_unexpected(refusal.error);
  }
  last_ = std::move(*opened);
  last_relative_ = std::string(relative);
  return last_.get();
}

tl::expected<FileReplacement, IoError> OutputFolder::replace(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : relative.substr(0, slash);
  const std::string_view name =
      slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  if (!is_plain_relative(relative)) return tl::make_unexpected(IoError::from_errno(EINVAL));
  auto parent = folder_for(folder);
  if (!parent) return tl::make_unexpected(std::move(parent.error()));
  return FileReplacement::open_in(*parent, name);
}

}  // namespace quillmoor::dat
