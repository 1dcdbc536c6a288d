// The manifest of a folder of extracted entries: what extract --all writes and create --manifest
// reads back into an equivalent archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quillmoor_dat/qet_writer.h"  // QetEntryOptions

namespace qetpack {

// Beside the entries, named so that no namespace folder can take the name (see entry_path).
inline constexpr std::string_view kManifestName = ".manifest.tsv";

struct ManifestEntry {
  std::string namespace_label;  // validated
  std::uint32_t file_id;
  std::string file;  // relative to the manifest's folder, never absolute, no ".." part
  quillmoor::dat::QetEntryOptions options;
};

// Entries in the order they were listed; repeated keys are kept, in that order, since an archive
// that holds them answers by the order of its index.
struct Manifest {
  std::vector<std::string> empty_namespaces;
  std::vector<ManifestEntry> entries;
};

// Lines are NAMESPACE<TAB>ID<TAB>FLAGS<TAB>FILE, or NAMESPACE alone for a namespace without
// entries; '#' starts a comment line. FLAGS are create's entry flags ("-" for none) applied over
// `defaults`; FILE may not be absolute or climb out with "..". Errors read "{name}:{line}:
// {problem}".
[[nodiscard]] tl::expected<Manifest, std::string> parse_manifest(
    std::string_view name, std::string_view text, const quillmoor::dat::QetEntryOptions& defaults);

// The text of a manifest that parse_manifest reads back to `manifest` (its options' levels aside).
std::string format_manifest(const Manifest& manifest);

// Where extract --all puts an entry, relative to its folder: the label's '/'-separated parts as
// folders, then the id as 0x0E000007. In each part '%' is written as %25, a leading '.' as %2E and
// the '0' of a leading "0x" as %30, and an empty part is written as %: no label climbs out of the
// folder, names a dot-file or takes the name of an entry's file.
std::string entry_path(std::string_view namespace_label, std::uint32_t file_id);

}  // namespace qetpack
