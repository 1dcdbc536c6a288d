// Replacing a file's contents so that a failure never leaves it half written.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

// Writes `bytes` to a new file beside `path` (raw bytes), syncs it and renames it over `path`; on
// any failure the new file is removed, so a full disk, a size limit or a crash before the rename
// leaves the old file byte-identical. A file that is replaced keeps its permission bits; a new one
// gets 0666 less the umask. A path naming something other than a regular file (a terminal, a pipe,
// /dev/null) is written in place: renaming over it would replace the device itself.
[[nodiscard]] tl::expected<void, IoError> replace_file(const std::string& path,
                                                       std::string_view bytes);

}  // namespace quillmoor::dat
