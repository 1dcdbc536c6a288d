// Client text: the stored bytes of a client data string and their UTF-8 form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::dat {

// How a stored text is encoded: a leading byte-order mark says UTF-8 or UTF-16, and a text
// without one is windows-1252.
enum class ClientEncoding { Windows1252, Utf8, Utf16Le, Utf16Be };
struct SniffedClientText {
  ClientEncoding encoding;
  std::string_view body;  // the bytes after the mark
};
SniffedClientText sniff_client_text(std::string_view stored) noexcept;
// The mark that stored text of `encoding` starts with; empty for windows-1252.
std::string_view client_text_mark(ClientEncoding encoding) noexcept;

// Decodes stored text and appends it to `out`: a byte-order mark selects UTF-8 or UTF-16,
// otherwise windows-1252; malformed sequences become U+FFFD.
void decode_client_text(std::string_view bytes, std::string& out);

// The decode as a part of `bytes` itself when decoding leaves the text as stored (ASCII without a
// mark; valid UTF-8 after its mark), as it does for most texts; nothing otherwise.
std::optional<std::string_view> unchanged_client_text(std::string_view bytes) noexcept;

// Writes the decode to `out`, which has room for max_decoded_size(bytes.size()) bytes, and returns
// how many it wrote.
std::size_t decode_client_text_into(std::string_view bytes, char* out) noexcept;

// The most UTF-8 bytes that decoding `n` stored bytes can give.
constexpr std::size_t max_decoded_size(std::size_t n) noexcept { return 3 * n; }

// The stored form of UTF-8 text that decodes back to it: ASCII as is, anything else behind an
// EF BB BF mark. `utf8` must be valid UTF-8.
std::string encode_client_text(std::string_view utf8);

}  // namespace quillmoor::dat
