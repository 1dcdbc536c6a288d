#include "archive_lookups.h"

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
  if (entry.error().is<DatError::NotFound>()) return {"absent", std::nullopt, ""};
  return {"unreadable", std::nullopt, entry.error().message()};
}

}  // namespace qetpack
