// Path pieces as raw bytes: the last component's name and extension, and joining.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::content {

// The last component's name, ignoring trailing slashes and "." components; nothing for a root,
// an empty path, "." or a path ending in "..".
std::optional<std::string_view> file_name(std::string_view path);
// The part of a name after its last dot; nothing when there is no dot or the only dot leads.
std::optional<std::string_view> extension(std::string_view name);
bool has_qet_extension(std::string_view path);
// `path` with its extension replaced by "qet" (or added); unchanged when it has no file name.
std::string with_qet_extension(std::string_view path);
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace quillmoor::content
