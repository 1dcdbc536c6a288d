#include "quillmoor_dat/output_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "quillmoor_dat/utf8.h"

namespace quillmoor::dat {
namespace {

tl::unexpected<IoError> errno_error() { return tl::make_unexpected(IoError::from_errno(errno)); }

bool is_plain_part(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('\0') == std::string_view::npos;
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

}  // namespace

tl::expected<OutputFolder, IoError> OutputFolder::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return tl::make_unexpected(IoError::from_errno(EINVAL));
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return tl::make_unexpected(IoError::from_errno(error.value()));
  FileDescriptor root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return errno_error();
  return OutputFolder(path, std::move(root));
}

tl::expected<int, IoError> OutputFolder::folder_for(std::string_view relative) {
  if (relative.empty()) return root_.get();
  if (last_.get() >= 0 && relative == last_relative_) return last_.get();
  FileDescriptor current;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string part(relative.substr(start, slash - start));
    const int parent = current.get() >= 0 ? current.get() : root_.get();
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    FileDescriptor next(::openat(parent, part.c_str(), kFlags));
    if (next.get() < 0 && errno == ENOENT) {
      if (::mkdirat(parent, part.c_str(), 0777) != 0 && errno != EEXIST) return errno_error();
      next = FileDescriptor(::openat(parent, part.c_str(), kFlags));
    }
    if (next.get() < 0) {
      const int code = errno;
      struct stat st;
      if ((code == ELOOP || code == ENOTDIR) &&
          ::fstatat(parent, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        const std::string shown =
            utf8_lossy(fmt::format("{}/{}", path_, relative.substr(0, slash)));
        return tl::make_unexpected(IoError::other(
            S_ISLNK(st.st_mode)
                ? fmt::format("{} is a symbolic link; links inside the folder are never followed",
                              shown)
                : fmt::format("{} is not a folder", shown)));
      }
      return tl::make_unexpected(IoError::from_errno(code));
    }
    current = std::move(next);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  last_ = std::move(current);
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
