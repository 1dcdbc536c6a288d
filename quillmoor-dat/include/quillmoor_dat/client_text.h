// Client text: the stored bytes of a client data string and their UTF-8 form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmoor::dat {

// Decodes stored text and appends it to `out`: a byte-order mark selects UTF-8 or UTF-16,
// otherwise windows-1252; malformed sequences become U+FFFD.
void decode_client_text(std::string_view bytes, std::string& out);

// The most UTF-8 bytes that decoding `n` stored bytes can give.
constexpr std::size_t max_decoded_size(std::size_t n) noexcept { return 3 * n; }

// The stored form of UTF-8 text that decodes back to it: ASCII as is, anything else behind an
// EF BB BF mark. `utf8` must be valid UTF-8.
std::string encode_client_text(std::string_view utf8);

}  // namespace quillmoor::dat
