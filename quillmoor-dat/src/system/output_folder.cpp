/*
 * Opens files for replacement under one root folder, making missing folders on the way and
 * following no link below the root. A request passes from replace(), which checks the whole
 * relative path and splits off the name, to folder_for(), which reuses the last folder or has
 * open_folder_beneath() walk to it one part at a time. The folder descriptor then goes to
 * FileReplacement::open_in(), which makes its own copy, so a later request may change the
 * remembered folder.
 */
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
  // Empty parts are refused too, so "", "/a", "a//b" and "a/" all fail: in "a/" the part "a"
  // passes, then the empty rest does not.
  for (;;) {
    const std::size_t slash = relative.find('/');
    if (!is_plain_part(relative.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}

}  // namespace

// Each part is opened relative to the descriptor of the folder before it, because O_NOFOLLOW
// guards only the last component of a path. An empty `relative` gives a new descriptor for the
// root itself.
tl::expected<FileDescriptor, BeneathRefusal> open_folder_beneath(NativeFile root,
                                                                 std::string_view relative,
                                                                 MissingFolder missing) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  FileDescriptor current(::openat(root, ".", kFlags));
  if (current.get() < 0) {
    return tl::make_unexpected(
        BeneathRefusal{BeneathRefusal::Reason::System, 0, IoError::from_errno(errno)});
  }
  // For "a/b" the parts end at 1 and 3, and start moves from 0 to 2 to 4, which is past the size
  // and ends the loop. A refusal carries the end of its part, so one at "b" reports 3.
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string part(relative.substr(start, slash - start));
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    const auto refused = [&](BeneathRefusal::Reason reason, int code) {
      return tl::make_unexpected(BeneathRefusal{reason, slash, IoError::from_errno(code)});
    };
    if (part == "..") return refused(BeneathRefusal::Reason::ClimbsOut, EXDEV);
    FileDescriptor next(::openat(current.get(), part.c_str(), kFlags));
    if (next.get() < 0 && errno == ENOENT && missing == MissingFolder::Make) {
      // EEXIST means somebody else made the entry since the failed open; the second open decides
      // whether it is a folder.
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        return refused(BeneathRefusal::Reason::System, errno);
      next = FileDescriptor(::openat(current.get(), part.c_str(), kFlags));
    }
    if (next.get() < 0) {
      // Saved first, since fstatat may overwrite errno.
      const int code = errno;
      // O_NOFOLLOW answers ELOOP for a link, O_DIRECTORY ENOTDIR for anything else.
      struct stat st;
      if ((code == ELOOP || code == ENOTDIR) &&
          ::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return refused(S_ISLNK(st.st_mode) ? BeneathRefusal::Reason::SymbolicLink
                                           : BeneathRefusal::Reason::NotAFolder,
                       code);
      }
      return refused(BeneathRefusal::Reason::System, code);
    }
    current = std::move(next);
  }
  return current;
}

tl::expected<OutputFolder, IoError> OutputFolder::open(const std::string& path) {
  // c_str() would end at the NUL and name a different folder.
  if (path.find('\0') != std::string::npos) return tl::make_unexpected(IoError::from_errno(EINVAL));
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return tl::make_unexpected(IoError::from_errno(error.value()));
  // No O_NOFOLLOW here: the root the caller names may itself be a link, unlike the folders below
  // it.
  FileDescriptor root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return errno_error();
  return OutputFolder(path, std::move(root));
}

// The descriptor returned still belongs to this object and is good only until a call for another
// folder replaces last_.
tl::expected<NativeFile, IoError> OutputFolder::folder_for(std::string_view relative) {
  if (relative.empty()) return root_.get();
  if (last_.get() >= 0 && relative == last_relative_) return last_.get();
  auto opened = open_folder_beneath(root_.get(), relative, MissingFolder::Make);
  if (!opened) {
    const BeneathRefusal& refusal = opened.error();
    // With path_ "out", relative "a/b/c" and reached 3, this shows "out/a/b", the part that was
    // refused.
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
  // Both change together and only after success, so a failed walk leaves the remembered folder
  // usable.
  last_ = std::move(*opened);
  last_relative_ = std::string(relative);
  return last_.get();
}

tl::expected<FileReplacement, IoError> OutputFolder::replace(std::string_view relative) {
  // "a/b/c.txt" splits into "a/b" and "c.txt"; a bare name gets an empty folder, which
  // folder_for() answers with the root.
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
