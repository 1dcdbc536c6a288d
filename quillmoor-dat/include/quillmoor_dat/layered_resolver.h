// Precedence-ordered lookup over several sources; regular entries beat fallback entries.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "quillmoor_dat/resource_source.h"

namespace quillmoor::dat {

// Holds shared handles in the given order (element 0 asked first) and nothing else.
class LayeredResourceResolver {
 public:
  explicit LayeredResourceResolver(std::vector<SourceHandle> sources)
      : sources_(std::move(sources)) {}

  // The source that answers for `key`, as an index into the sources given: the first that holds a
  // regular entry, else the first that holds a fallback one; nothing when none holds it. Its
  // answer is final even when reading it fails: a broken regular entry never falls through to a
  // fallback.
  std::optional<std::size_t> winner(const ResourceKey& key) const;
  std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const;
  [[nodiscard]] DatResult<ByteBuffer> get_file_by_key(const ResourceKey& key) const;
  // get_file_by_key() through the chosen source's fill_file_by_key().
  [[nodiscard]] DatResult<void> fill_file_by_key(const ResourceKey& key, ByteBuffer& out,
                                                 FillProgress& progress) const;

 private:
  struct Winner {
    std::size_t index;
    ResourceMetadata metadata;
  };
  // Each source is asked its metadata once.
  std::optional<Winner> pick(const ResourceKey& key) const;
  // The winner's source, or null.
  const ResourceSource* chosen(const ResourceKey& key) const;

  std::vector<SourceHandle> sources_;
};

}  // namespace quillmoor::dat
