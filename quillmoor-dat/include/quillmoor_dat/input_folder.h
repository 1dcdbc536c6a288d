// A folder that files named by data, such as a manifest's lines, are read beneath: no such name
// leads out of it, and only regular files are opened, so a FIFO or a device cannot stall the run.
#pragma once

#include <cstddef>
#include <string>

#include <tl/expected.hpp>

#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

// The folder `path` names (links followed), for open_file_beneath only.
[[nodiscard]] tl::expected<FileDescriptor, IoError> open_input_folder(const std::string& path);

// How open_file_beneath walks: the system's own walk beneath a folder (openat2 RESOLVE_BENEATH),
// which follows a link that stays inside, or one part at a time where no link is followed. With
// Walk::System a system that refuses its walk (an older kernel, a seccomp filter) gets the other.
enum class Walk { System, ByParts };

// Why open_file_beneath refused.
struct FileBeneathRefusal {
  enum class Reason {
    LinkLeadsOut,  // the system's walk met a link out of the folder
    SymbolicLink,  // the walk by parts met a link: `relative` up to `reached` names it
    Absolute,
    ClimbsOut,   // a ".." part
    NotRegular,  // the name is a folder, a FIFO, a device...
    System,      // `error`
  };
  Reason reason;
  std::size_t reached = 0;
  IoError error = IoError::other("");
};

// The regular file `relative` names beneath `folder`, open to read and blocking.
[[nodiscard]] tl::expected<FileDescriptor, FileBeneathRefusal> open_file_beneath(
    NativeFile folder, const std::string& relative, Walk walk = Walk::System);

}  // namespace quillmoor::dat
