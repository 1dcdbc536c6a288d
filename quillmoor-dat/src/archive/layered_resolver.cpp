// Precedence-ordered lookup: the first regular entry wins, else the first fallback entry.
#include "quillmoor_dat/layered_resolver.h"

namespace quillmoor::dat {

std::optional<ResourceMetadata> LayeredResourceResolver::get_metadata_by_key(
    const ResourceKey& key) const {
  std::optional<ResourceMetadata> first_fallback;
  for (const SourceHandle& source : sources_) {
    auto metadata = source->get_metadata_by_key(key);
    if (!metadata) continue;
    if (!metadata->is_fallback) return metadata;
    if (!first_fallback) first_fallback = metadata;
  }
  return first_fallback;
}

const ResourceSource* LayeredResourceResolver::chosen(const ResourceKey& key) const {
  // Each source is asked its metadata once; the chosen one is then asked for the bytes, and its
  // answer is final even when it fails, so a broken regular entry never falls through to a
  // fallback.
  const ResourceSource* fallback = nullptr;  // owned by sources_, which outlives this call
  for (const SourceHandle& source : sources_) {
    auto metadata = source->get_metadata_by_key(key);
    if (!metadata) continue;
    if (!metadata->is_fallback) return source.get();
    if (fallback == nullptr) fallback = source.get();
  }
  return fallback;
}

DatResult<ByteBuffer> LayeredResourceResolver::get_file_by_key(const ResourceKey& key) const {
  const ResourceSource* source = chosen(key);
  if (source == nullptr) return tl::make_unexpected(DatError::not_found(key.file_id));
  return source->get_file_by_key(key);
}

DatResult<void> LayeredResourceResolver::fill_file_by_key(const ResourceKey& key, ByteBuffer& out,
                                                          FillProgress& progress) const {
  const ResourceSource* source = chosen(key);
  if (source == nullptr) return tl::make_unexpected(DatError::not_found(key.file_id));
  return source->fill_file_by_key(key, out, progress);
}

}  // namespace quillmoor::dat
