// The known name nearest to a mistyped one, for "a similar ... exists" tips.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace quillmoor::content {

// Levenshtein distance: the fewest insertions, deletions and substitutions of bytes that turn `a`
// into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate fewest edits away from `name`, when it is at most `max_distance` away; of equally
// near candidates, the first.
std::optional<std::string_view> nearest_name(std::string_view name,
                                             std::span<const std::string_view> candidates,
                                             std::size_t max_distance = 2);

}  // namespace quillmoor::content
