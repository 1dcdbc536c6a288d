// Resource keys, entry metadata and the interface of a mounted source of resources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "quillmoor_dat/byte_buffer.h"
#include "quillmoor_dat/dat_error.h"
#include "quillmoor_dat/fill_progress.h"

namespace quillmoor::dat {

// A namespace label as text plus a file id. The label is not owned and not validated here; every
// source validates it at each lookup, so a key can be a constant.
struct ResourceKey {
  std::string_view namespace_label;  // not owned; must outlive the lookup
  std::uint32_t file_id;
};

// What a source tells about an entry without reading its bytes.
struct ResourceMetadata {
  std::uint32_t file_id;
  std::uint32_t size;  // bytes, after decompression
  bool is_fallback;

  friend bool operator==(const ResourceMetadata&, const ResourceMetadata&) = default;
};

// A mounted source of resources. Read-only once opened; shared through std::shared_ptr (atomic
// counts), destroyed with its last handle.
class ResourceSource {
 public:
  virtual ~ResourceSource() = default;

  // The entry's bytes, decompressed where stored compressed; absence is DatError::NotFound.
  [[nodiscard]] virtual DatResult<ByteBuffer> get_file_by_key(const ResourceKey& key) const = 0;
  // get_file_by_key() into `out`, the bytes published to `progress` (begin(), filled()) as they are
  // written, for a reader on another thread; the caller ends the progress. This one publishes them
  // all at once.
  [[nodiscard]] virtual DatResult<void> fill_file_by_key(const ResourceKey& key, ByteBuffer& out,
                                                         FillProgress& progress) const {
    auto file = get_file_by_key(key);
    if (!file) return tl::make_unexpected(std::move(file.error()));
    out = std::move(*file);
    progress.begin(out.span());
    return {};
  }
  // Nothing for absence and for every failure of the lookup; never reads entry data.
  virtual std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const = 0;
  // False for a label that fails validation.
  virtual bool has_namespace(std::string_view label) const = 0;
  virtual bool exists_by_key(const ResourceKey& key) const {
    return get_metadata_by_key(key).has_value();
  }
};

using SourceHandle = std::shared_ptr<const ResourceSource>;

// Turns a failed probe into absence; the one place where a lookup error is dropped on purpose.
template <typename T>
std::optional<T> ok_or_absent(DatResult<T>&& result) {
  if (!result) return std::nullopt;
  return std::move(*result);
}

}  // namespace quillmoor::dat
