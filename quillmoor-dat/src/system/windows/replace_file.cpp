#include "quillmoor_dat/replace_file.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "system/windows/wide_text.h"
#include "system/windows/windows_error.h"

namespace quillmoor::dat {
namespace {

// The temporary files in flight, for remove_unfinished_files(). A console's stop event runs its
// handler on a thread of its own, so a lock is enough here.
std::mutex pending_mutex;
std::vector<std::optional<std::wstring>> pending_names;

int arm(const std::wstring& path) {
  const std::lock_guard lock(pending_mutex);
  for (std::size_t i = 0; i < pending_names.size(); ++i) {
    if (!pending_names[i]) {
      pending_names[i] = path;
      return static_cast<int>(i);
    }
  }
  pending_names.emplace_back(path);
  return static_cast<int>(pending_names.size() - 1);
}

void disarm(int slot) noexcept {
  if (slot < 0) return;
  const std::lock_guard lock(pending_mutex);
  pending_names[static_cast<std::size_t>(slot)].reset();
}

bool set_delete_on_close(HANDLE file, bool remove) noexcept {
  FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(remove)};
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

HANDLE open_folder(const std::wstring& path) {
  return ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::wstring temporary_name(const std::wstring& name) {
  static std::atomic<unsigned> serial{0};
  return L"." + name.substr(0, 32) + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(serial.fetch_add(1)) + L".tmp";
}

// Why the move over `final_path` failed. A file another program holds open without sharing its
// deletion cannot be replaced, which Windows reports only as "access denied".
IoError replacing_error(const std::wstring& final_path) {
  const DWORD code = ::GetLastError();
  if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
    HANDLE probe = ::CreateFileW(final_path.c_str(), DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      ::CloseHandle(probe);
    } else if (::GetLastError() == ERROR_SHARING_VIOLATION) {
      return IoError::other("it is open in another program, which does not let it be replaced");
    }
  }
  return IoError::from_errno(errno_from_windows(code));
}

}  // namespace

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)),
      file_(std::move(other.file_)),
      in_place_fd_(std::exchange(other.in_place_fd_, kNoFile)),
      in_place_(other.in_place_),
      unnamed_(other.unnamed_),
      replaces_(other.replaces_),
      replaced_identity_(other.replaced_identity_),
      pending_(std::exchange(other.pending_, -1)),
      mode_refused_(std::move(other.mode_refused_)),
      done_(std::exchange(other.done_, true)) {
  other.temporary_.clear();
}

FileReplacement::~FileReplacement() { abandon(); }

void FileReplacement::abandon() noexcept {
  if (done_) return;
  done_ = true;
  // Marked for deletion while written: closing it removes the temporary file.
  file_ = FileDescriptor();
  temporary_.clear();
  disarm(std::exchange(pending_, -1));
}

// A path the user named: links are followed (the final name of what stands there is used), and
// what is not a file on disk (a console, NUL, a pipe) is written in place.
tl::expected<FileReplacement, IoError> FileReplacement::open(const std::string& path) {
  auto given = native_path(path);
  if (!given) return tl::make_unexpected(std::move(given.error()));
  std::wstring target = *given;
  HANDLE existing = ::CreateFileW(target.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    const FileDescriptor held(existing);
    if (::GetFileType(existing) != FILE_TYPE_DISK) {
      FileReplacement replacement;
      replacement.file_ = FileDescriptor(::CreateFileW(target.c_str(), GENERIC_WRITE,
                                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                       OPEN_EXISTING, 0, nullptr));
      if (!replacement.file_.is_open()) return tl::make_unexpected(last_windows_error());
      replacement.in_place_ = true;
      return replacement;
    }
    auto status = file_status(existing);
    if (status && status->kind == FileKind::Folder) {
      return tl::make_unexpected(IoError::from_errno(EISDIR));
    }
    auto final_path = path_of(existing);
    if (!final_path) return tl::make_unexpected(std::move(final_path.error()));
    target = *final_path;
  }
  const std::size_t separator = target.find_last_of(L"\\/");
  const std::wstring folder = separator == std::wstring::npos ? L"." : target.substr(0, separator + 1);
  const std::wstring name = separator == std::wstring::npos ? target : target.substr(separator + 1);
  const FileDescriptor parent(open_folder(folder));
  if (!parent.is_open()) return tl::make_unexpected(last_windows_error());
  return open_in(parent.get(), utf8_name(name));
}

// Whatever stands at the name is never opened to be written: a link there is replaced itself.
tl::expected<FileReplacement, IoError> FileReplacement::open_in(NativeFile folder,
                                                                std::string_view name) {
  FileReplacement replacement;
  HANDLE own = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), folder, ::GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return tl::make_unexpected(last_windows_error());
  }
  replacement.folder_ = FileDescriptor(own);
  replacement.name_ = std::string(name);
  if (auto created = replacement.create(name); !created) {
    return tl::make_unexpected(std::move(created.error()));
  }
  return replacement;
}

tl::expected<void, IoError> FileReplacement::create(std::string_view name) {
  auto wide = wide_name(name);
  if (!wide) return tl::make_unexpected(std::move(wide.error()));
  if (wide->empty() || wide->find_first_of(L"\\/") != std::wstring::npos) {
    return tl::make_unexpected(IoError::from_errno(EINVAL));
  }
  auto folder = path_of(folder_.get());
  if (!folder) return tl::make_unexpected(std::move(folder.error()));
  const std::wstring final_path = *folder + L"\\" + *wide;
  HANDLE standing = ::CreateFileW(final_path.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (standing != INVALID_HANDLE_VALUE) {
    const FileDescriptor held(standing);
    if (auto status = file_status(standing); status && status->kind == FileKind::Regular) {
      replaces_ = true;
      replaced_identity_ = status->identity;
    } else if (status && status->kind == FileKind::Folder) {
      return tl::make_unexpected(IoError::from_errno(EISDIR));
    }
  }
  // Shared with nobody while written, and marked for deletion at once: nobody opens it before the
  // rename, and the process's end, however it comes, closes the handle and so removes it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring temporary = *folder + L"\\" + temporary_name(*wide);
    const int slot = arm(temporary);
    FileDescriptor file(::CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                      FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.is_open()) {
      if (!set_delete_on_close(file.get(), true)) {
        const IoError error = last_windows_error();
        (void)::DeleteFileW(temporary.c_str());
        disarm(slot);
        return tl::make_unexpected(error);
      }
      file_ = std::move(file);
      temporary_ = utf8_name(temporary);
      pending_ = slot;
      return {};
    }
    const DWORD code = ::GetLastError();
    disarm(slot);
    if (code != ERROR_FILE_EXISTS) return tl::make_unexpected(IoError::from_errno(errno_from_windows(code)));
  }
  return tl::make_unexpected(IoError::from_errno(EEXIST));
}

tl::expected<void, IoError> FileReplacement::commit(bool durable) {
  if (done_) return tl::make_unexpected(IoError::other("replacement already finished"));
  if (in_place_) {
    done_ = true;
    return {};
  }
  if (durable && !::FlushFileBuffers(file_.get())) return tl::make_unexpected(last_windows_error());
  auto folder = path_of(folder_.get());
  if (!folder) return tl::make_unexpected(std::move(folder.error()));
  auto wide = wide_name(name_);
  if (!wide) return tl::make_unexpected(std::move(wide.error()));
  auto temporary = wide_name(temporary_);
  if (!temporary) return tl::make_unexpected(std::move(temporary.error()));
  // Kept from here on; put back to be deleted when the move fails, so the old file stays alone.
  if (!set_delete_on_close(file_.get(), false)) return tl::make_unexpected(last_windows_error());
  const std::wstring final_path = *folder + L"\\" + *wide;
  if (!::MoveFileExW(temporary->c_str(), final_path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const IoError error = replacing_error(final_path);
    (void)set_delete_on_close(file_.get(), true);
    return tl::make_unexpected(error);
  }
  file_ = FileDescriptor();
  temporary_.clear();
  disarm(std::exchange(pending_, -1));
  done_ = true;
  return {};
}

tl::expected<void, IoError> replace_file(const std::string& path, std::string_view bytes) {
  auto replacement = FileReplacement::open(path);
  if (!replacement) return tl::make_unexpected(std::move(replacement.error()));
  if (auto written = replacement->write(bytes); !written) return written;
  return replacement->commit();
}

// Runs on the console's own thread for the stop event, which ends the process next.
void remove_unfinished_files() noexcept {
  const std::lock_guard lock(pending_mutex);
  for (const auto& name : pending_names) {
    if (name) (void)::DeleteFileW(name->c_str());
  }
}

}  // namespace quillmoor::dat
