// Precedence-ordered lookup over several sources; regular entries beat fallback entries.
#pragma once

#include <optional>
#include <vector>

#include "quillmoor_dat/resource_source.h"

namespace quillmoor::dat {

// Holds shared handles in the given order (element 0 asked first) and nothing else.
class LayeredResourceResolver {
 public:
  explicit LayeredResourceResolver(std::vector<SourceHandle> sources)
      : sources_(std::move(sources)) {}

  std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const;
  [[nodiscard]] DatResult<ByteBuffer> get_file_by_key(const ResourceKey& key) const;
  // get_file_by_key() through the chosen source's fill_file_by_key().
  [[nodiscard]] DatResult<void> fill_file_by_key(const ResourceKey& key, ByteBuffer& out,
                                                 FillProgress& progress) const;

 private:
  // The source that answers for `key`, or null.
  const ResourceSource* chosen(const ResourceKey& key) const;

  std::vector<SourceHandle> sources_;
};

}  // namespace quillmoor::dat
