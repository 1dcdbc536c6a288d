/*
 * Reports a file's kind, size, identity and last write time. The path form opens a handle just for
 * the query and passes it to the handle form, which reads these details for disk files and gives a
 * default FileStatus for consoles and pipes. A separate query tells the current position in a disk
 * file.
 */
#include "quillmoor_dat/file_status.h"

#include <windows.h>

#include "system/windows/wide_text.h"
#include "system/windows/windows_error.h"

namespace quillmoor::dat {
namespace {

// Each 64-bit value is joined from two halves: high 1 and low 5 give 4294967301. The write time
// counts 100 ns ticks from 1601, so times 100 it is nanoseconds from that same start.
tl::expected<FileStatus, IoError> status_of_disk_file(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;  // filled by the call
  if (!::GetFileInformationByHandle(file, &info)) return tl::make_unexpected(last_windows_error());
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return FileStatus{
      folder ? FileKind::Folder : FileKind::Regular, folder ? 0 : size,
      FileIdentity{info.dwVolumeSerialNumber,
                   (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow},
      ((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
       info.ftLastWriteTime.dwLowDateTime) *
          100U};
}

}  // namespace

tl::expected<FileStatus, IoError> file_status(const std::string& path) {
  auto name = native_path(path);
  if (!name) return tl::make_unexpected(std::move(name.error()));
  // No access asked, so a file another process holds without sharing can still be asked about;
  // backup semantics let a folder be opened; links and junctions are followed.
  HANDLE file = ::CreateFileW(name->c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return tl::make_unexpected(last_windows_error());
  // A failure becomes an IoError in here, before CloseHandle could change the last error.
  auto status = file_status(file);
  ::CloseHandle(file);
  return status;
}

tl::expected<FileStatus, IoError> file_status(NativeFile file) {
  switch (::GetFileType(file)) {
    case FILE_TYPE_DISK:
      return status_of_disk_file(file);
    case FILE_TYPE_UNKNOWN:
      // This type is both a valid answer and the failure value; the last error tells them apart.
      if (::GetLastError() != NO_ERROR) return tl::make_unexpected(last_windows_error());
      return FileStatus{};
    default:  // a console, NUL, a pipe
      return FileStatus{};
  }
}

std::optional<std::uint64_t> position_of(NativeFile file) noexcept {
  if (::GetFileType(file) != FILE_TYPE_DISK) return std::nullopt;
  LARGE_INTEGER at;
  // A move by zero from the current position reports it without changing it.
  if (!::SetFilePointerEx(file, LARGE_INTEGER{}, &at, FILE_CURRENT) || at.QuadPart < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(at.QuadPart);
}

}  // namespace quillmoor::dat
