// Precedence-ordered lookup: the first regular entry wins, else the first fallback entry.
#include "quillmoor_dat/layered_resolver.h"

namespace quillmoor::dat {

// Settles every lookup below with one scan over sources_ in order, so index, metadata and bytes
// follow the same choice. A fallback in source 0 and a regular entry in source 2 give index 2;
// without the latter, index 0.
auto LayeredResourceResolver::pick(const ResourceKey& key) const -> std::optional<Winner> {
  std::optional<Winner> first_fallback;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    auto metadata = sources_[i]->get_metadata_by_key(key);
    // An empty optional carries no error, so whatever the reason for it, the scan moves on to the
    // next source.
    if (!metadata) continue;
    if (!metadata->is_fallback) return Winner{i, *metadata};
    // Set once, so a later fallback never displaces an earlier one; the scan goes on, as a regular
    // entry may still follow.
    if (!first_fallback) first_fallback = Winner{i, *metadata};
  }
  return first_fallback;
}

std::optional<std::size_t> LayeredResourceResolver::winner(const ResourceKey& key) const {
  const auto won = pick(key);
  if (!won) return std::nullopt;
  return won->index;
}

std::optional<ResourceMetadata> LayeredResourceResolver::get_metadata_by_key(
    const ResourceKey& key) const {
  const auto won = pick(key);
  if (!won) return std::nullopt;
  return won->metadata;
}

const ResourceSource* LayeredResourceResolver::chosen(const ResourceKey& key) const {
  const auto won = pick(key);
  return won ? sources_[won->index].get() : nullptr;  // owned by sources_, which outlives the call
}

DatResult<ByteBuffer> LayeredResourceResolver::get_file_by_key(const ResourceKey& key) const {
  const ResourceSource* source = chosen(key);
  if (source == nullptr) return tl::make_unexpected(DatError::not_found(key.file_id));
  // A failed read is returned as it is; later sources are not tried.
  return source->get_file_by_key(key);
}

DatResult<void> LayeredResourceResolver::fill_file_by_key(const ResourceKey& key, ByteBuffer& out,
                                                          FillProgress& progress) const {
  const ResourceSource* source = chosen(key);
  // Returns with out and progress untouched, so only the result reports the miss.
  if (source == nullptr) return tl::make_unexpected(DatError::not_found(key.file_id));
  return source->fill_file_by_key(key, out, progress);
}

}  // namespace quillmoor::dat
