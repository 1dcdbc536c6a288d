// Length-prefixed strings decoded into a text store.
#pragma once

#include <cstdint>
#include <string_view>

#include "quillmoor_dat/internal/text_store.h"
#include "quillmoor_dat/pstring.h"

namespace quillmoor::dat {

// read_pstring() as a view: into the reader's data when the text decodes to its own bytes,
// otherwise into `store`; ENOMEM when the store's reservation has no room for the decode.
[[nodiscard]] BinResult<std::string_view> read_pstring_view(BinaryReader& reader,
                                                            std::uint32_t width, TextStore& store);

}  // namespace quillmoor::dat
