/*
 * Opens files named relative to a folder while refusing paths that lead out of it. One openat2
 * call normally lets the kernel enforce this; where that call is not available, or the caller asks
 * for it, the path is walked part by part instead. Both ways end in the same check, which passes
 * only regular files, and failures carry a reason and how far into the path the walk got.
 */
#include "quillmoor_dat/input_folder.h"

#include <fcntl.h>
#include <linux/openat2.h>  // open_how, RESOLVE_BENEATH
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "quillmoor_dat/output_folder.h"

namespace quillmoor::dat {
namespace {

using Reason = FileBeneathRefusal::Reason;

// Non-blocking, so that a FIFO in the folder is refused below instead of waiting for a writer.
constexpr int kBeneathFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

tl::unexpected<FileBeneathRefusal> refused(Reason reason, std::size_t reached, IoError error) {
  return tl::make_unexpected(FileBeneathRefusal{reason, reached, std::move(error)});
}
tl::unexpected<FileBeneathRefusal> system_error(int code) {
  return refused(Reason::System, 0, IoError::from_errno(code));
}

// Checks the opened descriptor, not the path, so the file cannot be swapped between check and use.
// O_NONBLOCK has then served its purpose and is cleared, leaving an ordinary blocking descriptor.
// On refusal `opened` closes the file.
tl::expected<FileDescriptor, FileBeneathRefusal> regular_file_only(FileDescriptor opened) {
  struct stat st;
  if (::fstat(opened.get(), &st) != 0) return system_error(errno);
  if (!S_ISREG(st.st_mode))
    return refused(Reason::NotRegular, 0, IoError::other("not a regular file"));
  const int status_flags = ::fcntl(opened.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(opened.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0)
    return system_error(errno);
  return opened;
}

// Opens the parent folder first and then the last name in it: "a/b/c.dat" becomes "a/b" and
// "c.dat". This is stricter than the kernel's way, as a symbolic link as the last part is refused
// even when it stays inside the folder.
tl::expected<FileDescriptor, FileBeneathRefusal> open_by_parts(NativeFile folder,
                                                               const std::string& relative) {
  // openat would take an absolute path from the root, whatever the folder.
  if (relative.starts_with('/')) return refused(Reason::Absolute, 0, IoError::from_errno(EXDEV));
  const std::size_t slash = relative.rfind('/');
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  auto parent = open_folder_beneath(
      folder, slash == std::string::npos ? "" : std::string_view(relative).substr(0, slash),
      MissingFolder::Fail);
  if (!parent) {
    // Reasons with a counterpart are passed on; a part that is not a folder is reported as a
    // system error with its own code.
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
  // The parent walk never sees the last part, so ".." is caught here: "a/.." is refused even
  // though it would end in `folder` itself.
  if (name == "..") return refused(Reason::ClimbsOut, relative.size(), IoError::from_errno(EXDEV));
  // An empty name, as in "a/", opens the folder itself, which regular_file_only() then refuses.
  // With O_NOFOLLOW a link as the last part fails with ELOOP.
  FileDescriptor opened(
      ::openat(parent->get(), name.empty() ? "." : name.c_str(), kBeneathFlags | O_NOFOLLOW));
  if (!opened.is_open()) {
    const int code = errno;
    if (code == ELOOP)
      return refused(Reason::SymbolicLink, relative.size(), IoError::from_errno(code));
    return system_error(code);
  }
  return regular_file_only(std::move(opened));
}

}  // namespace

// O_PATH gives a descriptor that only serves as a starting point for lookups, so read permission
// on the folder is not needed.
tl::expected<FileDescriptor, IoError> open_input_folder(const std::string& path) {
  FileDescriptor folder(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return tl::make_unexpected(IoError::from_errno(errno));
  return folder;
}

tl::expected<FileDescriptor, FileBeneathRefusal> open_file_beneath(NativeFile folder,
                                                                   const std::string& relative,
                                                                   Walk walk) {
  if (walk == Walk::ByParts) return open_by_parts(folder, relative);
  open_how how{};
  how.flags = kBeneathFlags;
  // The kernel checks every step, including "..", absolute paths and link targets, and fails with
  // EXDEV when one leaves `folder`. Links that stay inside are followed.
  how.resolve = RESOLVE_BENEATH;
  FileDescriptor opened(
      static_cast<int>(::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how)));
  if (!opened.is_open()) {
    const int code = errno;
    // ENOSYS comes from kernels without openat2, and EPERM from sandboxes that block system calls
    // they do not know. A real EPERM just comes back from the walk.
    if (code == ENOSYS || code == EPERM) return open_by_parts(folder, relative);
    if (code == EXDEV) return refused(Reason::LinkLeadsOut, 0, IoError::from_errno(code));
    return system_error(code);
  }
  return regular_file_only(std::move(opened));
}

}  // namespace quillmoor::dat
