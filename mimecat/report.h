// The catalog report: the full listing up to a row limit, or the resolution of one token.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "output.h"
#include "quillmoor_content/chain_error.h"
#include "quillmoor_content/repository.h"
#include "quillmoor_content/soul_emote.h"

namespace mimecat {

// Reads the catalog from `repository`, then reports it as write_catalog_report does. A failed
// read is returned unchanged, with nothing written. After a listing `out` is flushed and, where it
// writes into a pipe, the reader is given the end of the output: nothing more reaches it.
[[nodiscard]] tl::expected<void, quillmoor::content::ChainError> print_catalog_report(
    const quillmoor::content::ContentRepository& repository, std::optional<std::string_view> token,
    std::uint64_t limit, OutputWriter& out);

// Without `token`: the header, at most `limit` rows and the truncation note. With it: the four
// lines of its resolution, or the unknown-token error. Stops early once `out` has failed; the
// caller learns of that from out.flush().
[[nodiscard]] tl::expected<void, quillmoor::content::ChainError> write_catalog_report(
    const quillmoor::content::SoulEmoteCatalog& catalog, std::optional<std::string_view> token,
    std::uint64_t limit, OutputWriter& out);

}  // namespace mimecat
