// The entry forms that create's arguments and the manifest share: file ids, compression levels,
// entry flags and NS:ID=FILE[,FLAG]... specs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quillmoor_dat/qet_writer.h"  // QetEntryOptions

namespace qetpack {

struct EntryArg {
  std::string namespace_label;  // validated while parsing
  std::uint32_t file_id;
  std::string path;  // raw bytes as given
  quillmoor::dat::QetEntryOptions options;
  // A word at the end of `path` that is no flag but near one ("a.bin,zsdt"): the caller believes
  // `path` only when it names a file, and otherwise reports the word as an unknown flag.
  std::optional<std::string> suspect_flag;
};

// "0x0E000007" (either case) or decimal "234881031"; the error says why the text is not a 32-bit
// id.
[[nodiscard]] tl::expected<std::uint32_t, std::string> parse_file_id(std::string_view text);

// A compression level from 1 to 22.
[[nodiscard]] tl::expected<int, std::string> parse_level(std::string_view text);

// `label` when it is a valid namespace label, else why not.
[[nodiscard]] tl::expected<std::string, std::string> checked_namespace(std::string_view label);

// Applies one FLAG word of an entry (zstd, plain, fallback, regular, level=N, type=N, storage=N,
// bits=0xNN). False when `word` is no flag; an error when it is one with a bad value.
[[nodiscard]] tl::expected<bool, std::string> apply_entry_flag(
    std::string_view word, quillmoor::dat::QetEntryOptions& options);

// The flag nearest to `word`, which is none, as it is written ("zstd", "level=N"), when one is
// within two edits; for NAME=VALUE only NAME counts.
std::optional<std::string> nearest_flag(std::string_view word);

// The FLAG words that give back `options` through apply_entry_flag, comma-separated; the level is
// left out, since an archive does not record it.
std::string entry_flags_text(const quillmoor::dat::QetEntryOptions& options);

// NS:ID=FILE[,FLAG]...: NS ends at the last ':' before the first '='. Flags are taken from the
// end for as long as the words are flags, so FILE may hold commas; they apply over `defaults` in
// the order written. The word that ends the flags, when near a flag, is kept as suspect_flag.
[[nodiscard]] tl::expected<EntryArg, std::string> parse_entry(
    std::string_view text, quillmoor::dat::QetEntryOptions defaults);

}  // namespace qetpack
