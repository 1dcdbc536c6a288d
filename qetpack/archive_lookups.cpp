/*
 * Answers questions about an open archive from its namespace runs, a key lookup or a full index
 * walk, handing read errors back as values.
 */
#include "archive_lookups.h"

#include "formats/manifest.h"

namespace qetpack {

using quillmoor::dat::DatError;
using quillmoor::dat::NamespaceSpan;
using quillmoor::dat::QetReader;
using quillmoor::dat::ResourceKey;

std::uint64_t entry_count(const QetReader& reader) {
  std::uint64_t total = 0;
  for (const NamespaceSpan& span : reader.namespace_spans()) total += span.entry_count;
  return total;
}

Answer answer_of(const QetReader& reader, const ResourceKey& key) {
  auto entry = reader.find_entry(key);
  if (entry) return {entry->is_fallback() ? "fallback" : "regular", entry->size, ""};
  // Only a missing key counts as absent; any other error keeps its message, so a damaged archive
  // is not taken for one without the key.
  if (entry.error().is<DatError::NotFound>()) return {"absent", std::nullopt, ""};
  return {"unreadable", std::nullopt, entry.error().message()};
}

quillmoor::dat::DatResult<std::uint64_t> count_chosen(const QetReader& reader,
                                                      MemberPatterns& patterns) {
  SpanCursor runs(reader.namespace_spans());
  std::uint64_t index = 0;
  std::uint64_t chosen = 0;
  auto walked = reader.for_each_entry([&](const QetReader::EntryInfo& entry) {
    // The index goes up once per record, matched or not, to stay in step with the runs: with runs
    // of 2 and 3 records, index 2 is the second run's first.
    if (patterns.matches(entry_path(runs.at(index++).name.as_str(), entry.file_id))) ++chosen;
    return true;
  });
  // A failed walk discards the partial count, but patterns already matched stay marked as used.
  if (!walked) return tl::make_unexpected(std::move(walked.error()));
  return chosen;
}

}  // namespace qetpack
