#include "quillmoor_dat/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "quillmoor_dat/file_descriptor.h"

namespace quillmoor::dat {
namespace {

tl::unexpected<IoError> errno_error() { return tl::make_unexpected(IoError::from_errno(errno)); }

// The folder part of `path`, as open() takes it: "." for a bare name.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A name of our own beside `path`: hidden, and unique among concurrent writers by pid and count.
tl::expected<std::pair<std::string, FileDescriptor>, IoError> create_temporary(
    const std::string& path) {
  static unsigned counter = 0;
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0;; ++attempt) {
    std::string temp = fmt::format("{}.{}.{}-{}.tmp", dir, name, ::getpid(), counter++);
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() >= 0) return std::pair{std::move(temp), std::move(fd)};
    if (errno != EEXIST || attempt == 100) return errno_error();
  }
}

tl::expected<void, IoError> write_in_place(const std::string& path, std::string_view bytes) {
  const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (file.get() < 0) return errno_error();
  return write_all(file.get(), bytes);
}

// Everything after the temporary file exists; the caller removes it when this fails.
tl::expected<void, IoError> fill_and_rename(const FileDescriptor& file, const std::string& temp,
                                            const std::string& path, std::string_view bytes,
                                            const struct stat* replaced) {
  if (replaced != nullptr && ::fchmod(file.get(), replaced->st_mode & 07777) != 0)
    return errno_error();
  if (auto written = write_all(file.get(), bytes); !written) return written;
  // The data must be on disk before the rename makes it the file; otherwise a crash could leave
  // an empty file under the old name.
  if (::fsync(file.get()) != 0) return errno_error();
  if (::rename(temp.c_str(), path.c_str()) != 0) return errno_error();
  return {};
}

// A symbolic link stays a link: the file it leads to is the one replaced.
std::string final_target(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
  return real ? std::string(real.get()) : path;  // a dangling link is replaced by the file
}

}  // namespace

tl::expected<void, IoError> replace_file(const std::string& given, std::string_view bytes) {
  if (given.find('\0') != std::string::npos)
    return tl::make_unexpected(IoError::from_errno(EINVAL));
  const std::string path = final_target(given);
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return write_in_place(path, bytes);

  auto temp = create_temporary(path);
  if (!temp) return tl::make_unexpected(std::move(temp.error()));
  FileDescriptor file = std::move(temp->second);
  auto done = fill_and_rename(file, temp->first, path, bytes, exists ? &st : nullptr);
  if (!done) {
    ::unlink(temp->first.c_str());
    return done;
  }
  // Make the rename itself durable; a folder that cannot be synced does not undo the write.
  const FileDescriptor folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) (void)::fsync(folder.get());
  return {};
}

}  // namespace quillmoor::dat
