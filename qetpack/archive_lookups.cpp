#include "archive_lookups.h"

#include <fmt/format.h>

namespace qetpack {

using quillmoor::dat::DatError;
using quillmoor::dat::NamespaceSpan;
using quillmoor::dat::QetReader;
using quillmoor::dat::ResourceKey;

std::string key_text(std::string_view label, std::uint32_t file_id) {
  return fmt::format("{}:0x{:08X}", label, file_id);
}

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

std::optional<std::size_t> winner_of(std::span<const Answer> answers) {
  std::optional<std::size_t> first_fallback;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].kind == "regular") return i;
    if (answers[i].kind == "fallback" && !first_fallback) first_fallback = i;
  }
  return first_fallback;
}

}  // namespace qetpack
