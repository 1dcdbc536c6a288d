// A chat pose table as text: the lossless TSV that encode-table reads back, and a JSON document.
#pragma once

#include <span>
#include <string>

#include <tl/expected.hpp>

#include "quillmoor_content/chain_error.h"

namespace qetpack {

// The text that encode-table reads back to exactly these table bytes (lossless TSV).
[[nodiscard]] tl::expected<std::string, quillmoor::content::ChainError> table_to_tsv(
    std::span<const std::byte> table);
// One JSON document for the same table.
[[nodiscard]] tl::expected<std::string, quillmoor::content::ChainError> table_to_json(
    std::span<const std::byte> table);

}  // namespace qetpack
