/*
 * Turns the system's stat record into a FileStatus, for a path or an open descriptor, and reports
 * a descriptor's position. Both queries share one conversion, so their results can be compared
 * field by field.
 */
#include "quillmoor_dat/file_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillmoor::dat {
namespace {

FileStatus status_from(const struct stat& st) noexcept {
  const FileKind kind = S_ISREG(st.st_mode)   ? FileKind::Regular
                        : S_ISDIR(st.st_mode) ? FileKind::Folder
                                              : FileKind::Other;
  // The change time becomes one count of nanoseconds: 2 s and 5 ns give 2,000,000,005. A negative
  // size is reported as 0.
  return FileStatus{
      kind, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0,
      FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
      static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1'000'000'000U +
          static_cast<std::uint64_t>(st.st_ctim.tv_nsec)};
}

}  // namespace

tl::expected<FileStatus, IoError> file_status(const std::string& path) {
  // c_str() would end at the NUL, so the system would be asked about a different, shorter name.
  if (path.find('\0') != std::string::npos) {
    return tl::make_unexpected(IoError::other("file name contained an unexpected NUL byte"));
  }
  struct stat st;  // filled by stat
  // stat follows symbolic links, so the status is that of the file a link leads to.
  if (::stat(path.c_str(), &st) != 0) return tl::make_unexpected(IoError::from_errno(errno));
  return status_from(st);
}

tl::expected<FileStatus, IoError> file_status(NativeFile file) {
  struct stat st;  // filled by fstat
  if (::fstat(file, &st) != 0) return tl::make_unexpected(IoError::from_errno(errno));
  return status_from(st);
}

std::optional<std::uint64_t> position_of(NativeFile file) noexcept {
  // Moving by 0 from the current place only reports it. Pipes and other descriptors that cannot
  // seek give nullopt.
  const off_t at = ::lseek(file, 0, SEEK_CUR);
  if (at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

}  // namespace quillmoor::dat
