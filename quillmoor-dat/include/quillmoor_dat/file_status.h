// What a path or an open file is: the questions asked before deciding how to open or replace it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

enum class FileKind { Regular, Folder, Other };

// Which file an open one is, whatever names it has: two equal identities are one file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileStatus {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;  // bytes, for a regular file
  FileIdentity identity;
  // When the file last changed, in nanoseconds: any write moves it, so a caller can tell that a
  // file it read was changed in place since.
  std::uint64_t changed = 0;
};

// What `path` (raw bytes) names, links followed. The system sees a path only up to its first NUL
// byte, so a path holding one names nothing: "file name contained an unexpected NUL byte".
[[nodiscard]] tl::expected<FileStatus, IoError> file_status(const std::string& path);
[[nodiscard]] tl::expected<FileStatus, IoError> file_status(NativeFile file);

// Where the next read of a seekable file starts; nothing for a pipe, a terminal or an error.
[[nodiscard]] std::optional<std::uint64_t> position_of(NativeFile file) noexcept;

}  // namespace quillmoor::dat
