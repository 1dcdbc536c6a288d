// Length-prefixed strings of client data files, decoded to UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quillmoor_dat/binary_reader.h"
#include "quillmoor_dat/text_store.h"

namespace quillmoor::dat {

// Reads a string with a 1-, 2- or 4-byte little-endian length prefix and decodes it: a byte-order
// mark selects UTF-8 or UTF-16, otherwise windows-1252; malformed sequences become U+FFFD.
[[nodiscard]] BinResult<std::string> read_pstring(BinaryReader& reader, std::uint32_t width);
// The same, returning a view: into the reader's data when the text decodes to its own bytes,
// otherwise into `store`.
[[nodiscard]] BinResult<std::string_view> read_pstring_view(BinaryReader& reader, std::uint32_t width,
                                                            TextStore& store);

// The decode alone (mark sniffing plus the chosen decoder), appended to `out`.
void decode_client_text(std::string_view bytes, std::string& out);

}  // namespace quillmoor::dat
