// One opened QET archive: validated header and namespace spans; the entry index stays on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmoor_dat/dat_error.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/resource_namespace.h"
#include "quillmoor_dat/resource_source.h"

namespace quillmoor::dat {

struct NamespaceSpan {
  ResourceNamespace name;
  std::uint32_t start_index;  // record number of the first entry, not a byte offset
  std::uint32_t entry_count;
};

// Immutable after opening; every read names its offset, so handles may be shared. Owns its file,
// which closes with the reader.
class QetReader final : public ResourceSource {
 public:
  // Opens `path` (raw bytes) read-only; a failure to open is DatError::PathError.
  [[nodiscard]] static DatResult<QetReader> open(std::string_view path);
  // Takes ownership of `file`; on failure it is closed before the error returns.
  [[nodiscard]] static DatResult<QetReader> from_source(FileDescriptor file);

  QetReader(QetReader&&) noexcept = default;
  QetReader& operator=(QetReader&&) noexcept = default;

  // Namespace labels in stored (ascending) order.
  std::vector<std::string> namespaces() const;
  std::size_t namespace_count() const noexcept { return spans_.size(); }
  std::uint64_t file_len() const noexcept { return file_len_; }

  [[nodiscard]] DatResult<ByteBuffer> get_file_by_key(const ResourceKey& key) const override;
  std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const override;
  bool has_namespace(std::string_view label) const override;

 private:
  // private members (header copy, file_len_, spans_, file_) are the implementer's
  QetReader() = default;
  FileDescriptor file_;
  std::uint32_t entry_count_ = 0;
  std::uint64_t index_offset_ = 0;
  std::uint32_t metadata_size_ = 0;
  std::uint64_t file_len_ = 0;
  std::vector<NamespaceSpan> spans_;
};

}  // namespace quillmoor::dat
