// The system's names are UTF-16; ours are UTF-8 bytes everywhere else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

// `text` as UTF-16; EILSEQ for bytes that are not UTF-8, and the NUL error for a NUL byte, which
// would end the name early.
[[nodiscard]] tl::expected<std::wstring, IoError> wide_name(std::string_view text);
// A path the user or the data gave, for the system: `wide_name(path)`, after the checks that POSIX
// resolution makes and Windows skips. Windows drops "x\.." without looking at x and reads "file\"
// as "file"; here x must be a folder (else ENOENT or ENOTDIR), and so must what a path ending in a
// separator names (ENOTDIR), so that such a path fails on both systems alike.
[[nodiscard]] tl::expected<std::wstring, IoError> native_path(std::string_view path);
// `text` as UTF-8; an unpaired surrogate, which Windows names may hold, becomes U+FFFD.
[[nodiscard]] std::string utf8_name(std::wstring_view text);
// The full name of an open file or folder (`HANDLE`), \\?\ form, so that long paths work.
[[nodiscard]] tl::expected<std::wstring, IoError> path_of(void* file);

}  // namespace quillmoor::dat
