// Length-prefixed strings of client data files, decoded to UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmoor_dat/binary_reader.h"
#include "quillmoor_dat/text_store.h"

namespace quillmoor::dat {

// Reads a string with a 1-, 2- or 4-byte little-endian length prefix and decodes it: a byte-order
// mark selects UTF-8 or UTF-16, otherwise windows-1252; malformed sequences become U+FFFD. The length
// is checked against the remaining data before anything is allocated.
[[nodiscard]] BinResult<std::string> read_pstring(BinaryReader& reader, std::uint32_t width);
// The same, returning a view: into the reader's data when the text decodes to its own bytes,
// otherwise into `store`.
[[nodiscard]] BinResult<std::string_view> read_pstring_view(BinaryReader& reader, std::uint32_t width,
                                                            TextStore& store);

// The encoded bytes of a string with a `width`-byte length (1, 2 or 4; the caller checks) at the
// reader's position, and the reader moved past them; nothing when the data ends first, in which case
// the position is unchanged. Nothing is allocated, so a lying length costs nothing.
inline std::optional<std::string_view> take_pstring_bytes(BinaryReader& reader,
                                                          std::uint32_t width) noexcept {
  const std::size_t remaining = reader.remaining();
  if (remaining < width) return std::nullopt;
  const std::byte* p = reader.data().data() + reader.position();
  std::uint32_t length = 0;
  for (std::uint32_t i = 0; i < width; ++i) length |= std::to_integer<std::uint32_t>(p[i]) << (8 * i);
  if (length > remaining - width) return std::nullopt;
  reader.set_position(reader.position() + width + length);
  return std::string_view(reinterpret_cast<const char*>(p + width), length);
}

// The decode alone (mark sniffing plus the chosen decoder), appended to `out`.
void decode_client_text(std::string_view bytes, std::string& out);
// The decode alone, as a view: a part of `bytes` itself when the text decodes to its own bytes
// (ASCII without a mark; valid UTF-8 after its mark), otherwise a copy written into `store`.
std::string_view decode_client_text_view(std::string_view bytes, TextStore& store);
// The most UTF-8 bytes that decoding `n` encoded bytes can give.
constexpr std::size_t max_decoded_size(std::size_t n) noexcept { return 3 * n; }

}  // namespace quillmoor::dat
