// Display text of a file-system path: its bytes as UTF-8, invalid sequences replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "quillmoor_dat/utf8.h"

namespace quillmoor::content {

inline std::string display_path(std::string_view path_bytes) { return dat::utf8_lossy(path_bytes); }

}  // namespace quillmoor::content
