// UTF-8 validation with the position and length of the first fault, and lossy decoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::dat {

struct Utf8Fault {
  std::size_t valid_up_to;               // bytes before the fault
  std::optional<std::size_t> error_len;  // length of the invalid sequence; nothing when cut off by the end
};

// The first fault of `bytes` as UTF-8, or nothing when it is valid. A fault's length is its maximal
// subpart (1 to 3 bytes), as the Unicode and WHATWG decoders count it.
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept;

inline bool is_valid_utf8(std::string_view bytes) noexcept { return !find_utf8_fault(bytes); }

// `bytes` as UTF-8 with each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends the same to `out`.
void append_utf8_lossy(std::string& out, std::string_view bytes);

}  // namespace quillmoor::dat
