// Writing a file so that its name holds either the old file or the whole new one, and nobody can
// read the new bytes before the file has its final mode and owner.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/file_status.h"
#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

// A new file on its way to a name. It is written without a name where the file system allows
// (O_TMPFILE), else under a short temporary name of mode 0600 beside the final one. commit() gives
// it the mode and owner of the regular file it replaces (owner where the process may, mode where
// the file system keeps one; a new file gets 0666 less the umask), syncs it and renames it over the
// name. Dropped before commit() it leaves nothing behind; a signal handler that calls
// remove_unfinished_files() removes what a kill would otherwise leave.
class FileReplacement {
 public:
  // For a path the user named: symbolic links are followed to the file they lead to. A character
  // device (/dev/null, a terminal), or a name for one of the process's own open descriptors
  // (/dev/stdout, /proc/self/fd/N), is written in place: renaming over it would replace the device,
  // or the file behind the descriptor. A FIFO, a socket or a block device is refused (an error of
  // kind Other) without waiting: opening a FIFO would wait for a reader.
  [[nodiscard]] static tl::expected<FileReplacement, IoError> open(const std::string& path);
  // For `name`, one path component, in the open folder `folder`. A symbolic link there is replaced
  // itself, never followed, and whatever stands at the name is never opened, so a FIFO in the way
  // cannot block the write.
  [[nodiscard]] static tl::expected<FileReplacement, IoError> open_in(NativeFile folder,
                                                                      std::string_view name);

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Where the bytes go.
  NativeFile fd() const noexcept { return in_place_fd_ != kNoFile ? in_place_fd_ : file_.get(); }
  // The bytes go straight to what the name is (a device, a FIFO, a descriptor), which may not be
  // written at positions.
  bool in_place() const noexcept { return in_place_; }
  [[nodiscard]] tl::expected<void, IoError> write(std::string_view bytes) {
    return write_all(fd(), bytes);
  }
  // Puts the file in place. `durable`: sync the file before the rename and the folder after it, so
  // a crash leaves the old file or the new one; without it a crash may leave the name empty.
  [[nodiscard]] tl::expected<void, IoError> commit(bool durable = true);
  // Whether the regular file that stood at the name when this was opened is that file: a caller
  // may refuse to replace the file it reads.
  bool replaces(const FileIdentity& file) const noexcept {
    return replaces_ && replaced_identity_ == file;
  }
  // After commit(): why the file system refused the file its mode (ENOSYS, ENOTSUP or EPERM for a
  // file of our own), when it did. The file is then in place with the mode the file system gives.
  const std::optional<IoError>& mode_refused() const noexcept { return mode_refused_; }

 private:
  FileReplacement() = default;
  [[nodiscard]] tl::expected<void, IoError> create(std::string_view name);
  [[nodiscard]] tl::expected<void, IoError> give_final_mode_and_owner();
  // Tries fresh temporary names until `make` creates one, or fails for another reason than the
  // name being taken (errno).
  [[nodiscard]] tl::expected<void, IoError> take_temporary_name(
      const std::function<bool(const std::string&)>& make);
  [[nodiscard]] tl::expected<void, IoError> link_under_temporary_name();
  void abandon() noexcept;

  FileDescriptor folder_;  // the folder of the file
  std::string name_;       // the final name, in folder_
  std::string temporary_;  // the temporary name in folder_, while one exists
  FileDescriptor file_;
  NativeFile in_place_fd_ = kNoFile;  // one of the process's own, written in place; not owned
  bool in_place_ = false;
  bool unnamed_ = false;   // file_ is an O_TMPFILE
  bool replaces_ = false;  // a regular file stands at the name: replaced_ holds its mode and owner
  std::uint32_t replaced_owner_ = 0;
  std::uint32_t replaced_group_ = 0;
  std::uint32_t replaced_mode_ = 0;
  FileIdentity replaced_identity_;
  int pending_ = -1;  // the slot that lets a signal handler remove temporary_
  std::optional<IoError> mode_refused_;
  bool done_ = false;
};

// Writes `bytes` to `path` through a FileReplacement: a full disk, a size limit or a crash before
// the rename leaves the old file byte-identical.
[[nodiscard]] tl::expected<void, IoError> replace_file(const std::string& path,
                                                       std::string_view bytes);

// Removes the temporary names of replacements not yet committed. Async-signal-safe: for a handler
// of SIGINT, SIGTERM or SIGHUP that then ends the process as the signal asks.
void remove_unfinished_files() noexcept;
// The same for a handler that then ends the process while other threads still replace files:
// it waits for a temporary name being made on another thread, and none is made afterwards.
void remove_unfinished_files_and_stop() noexcept;

}  // namespace quillmoor::dat
