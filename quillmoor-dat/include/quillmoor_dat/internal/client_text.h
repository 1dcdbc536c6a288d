// Client text decoded into a text store, for decoders that keep views instead of strings.
#pragma once

#include <optional>
#include <string_view>

#include "quillmoor_dat/client_text.h"
#include "quillmoor_dat/internal/text_store.h"

namespace quillmoor::dat {

// The decode as a view: a part of `bytes` itself when the text decodes to its own bytes (ASCII
// without a mark; valid UTF-8 after its mark), otherwise a copy written into `store`. Nothing when
// the store's reservation cannot take max_decoded_size(bytes.size()) more bytes.
std::optional<std::string_view> decode_client_text_view(std::string_view bytes, TextStore& store);

}  // namespace quillmoor::dat
