// UTF-8 validation with the position and length of the first fault, and lossy decoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::dat {

struct Utf8Fault {
  std::size_t valid_up_to;  // bytes before the fault
  std::optional<std::size_t>
      error_len;  // length of the invalid sequence; nothing when cut off by the end
};

// The first fault of `bytes` as UTF-8, or nothing when it is valid. A fault's length is its maximal
// subpart (1 to 3 bytes), as the Unicode and WHATWG decoders count it.
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept;

inline bool is_valid_utf8(std::string_view bytes) noexcept { return !find_utf8_fault(bytes); }

inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the leading run of bytes below 0x80, eight at a time.
std::size_t ascii_prefix(std::string_view bytes) noexcept;

// The lossy decode of `bytes` in pieces: emit(run) for each valid run and emit(kUtf8Replacement)
// for each maximal invalid subpart, in order. A sequence cut off by the end is one replacement.
template <typename Emit>
void for_each_utf8_lossy_piece(std::string_view bytes, Emit&& emit) {
  while (!bytes.empty()) {
    const auto fault = find_utf8_fault(bytes);
    if (!fault) {
      emit(bytes);
      return;
    }
    if (fault->valid_up_to != 0) emit(bytes.substr(0, fault->valid_up_to));
    emit(kUtf8Replacement);
    if (!fault->error_len) return;
    bytes.remove_prefix(fault->valid_up_to + *fault->error_len);
  }
}

// `bytes` as UTF-8 with each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends the same to `out`.
void append_utf8_lossy(std::string& out, std::string_view bytes);

}  // namespace quillmoor::dat
