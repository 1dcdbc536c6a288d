// Length-prefixed strings of client data files, decoded to UTF-8.
#pragma once

#include <cstdint>
#include <string>

#include "quillmoor_dat/binary_reader.h"

namespace quillmoor::dat {

// Reads a string with a 1-, 2- or 4-byte little-endian length prefix and decodes it as client text
// (decode_client_text). The length is checked against the remaining data before anything is
// allocated; on failure the reader has not moved.
[[nodiscard]] BinResult<std::string> read_pstring(BinaryReader& reader, std::uint32_t width);

}  // namespace quillmoor::dat
