// Builds valid QET archives in memory or on disk (tests, benchmarks, sample content, the packing
// tool).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quillmoor_dat/dat_error.h"
#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

struct QetEntryOptions {
  bool compress = false;  // store as a Zstandard frame
  int level = 3;          // compression level when compress is set
  bool fallback = false;  // loses to a regular entry of another source
  std::uint32_t type_id = 0;
  std::uint8_t storage_id = 0;
  std::uint8_t ignored_flags = 0;  // flag bits readers ignore, stored as given (a faithful copy)
};

// Where build() put things, so tests can patch single fields of a valid archive.
struct QetLayout {
  std::uint64_t index_offset = 0;
  std::uint64_t metadata_offset = 0;
  std::uint32_t metadata_size = 0;
  std::uint32_t entry_count = 0;
  // For record i of the written index (sorted order): where its stored bytes lie.
  std::vector<std::uint64_t> data_offsets;
  std::vector<std::uint32_t> stored_sizes;
};

// Layout written: header, stored entry bytes, namespace metadata, entry index. Namespaces sorted by
// their 32-byte form; entries of each namespace sorted by file id (stable for equal ids, so
// duplicates keep the order they were added in).
// Labels are written as given (cut to 32 bytes) and not judged here: callers that take labels from
// users run validate() first; tests rely on this to store labels a reader must reject.
// A value that does not fit its field (an entry of 4 GiB or more, too many entries) is never
// wrapped: add() keeps the first such fault, without copying the data, and build() returns it.
class QetWriter {
 public:
  // The largest size, stored or decompressed, that an entry's 32-bit fields hold.
  static constexpr std::uint64_t kMaxEntrySize = std::numeric_limits<std::uint32_t>::max();

  QetWriter& add(std::string_view namespace_label, std::uint32_t file_id, std::string_view data,
                 QetEntryOptions options = {});
  // A namespace with no entries (an empty run).
  QetWriter& add_namespace(std::string_view namespace_label);

  // The first label that ResourceNamespace::create rejects, as its InvalidNamespace error.
  [[nodiscard]] tl::expected<void, DatError> validate() const;

  // The archive's bytes, or DatError::Other naming the first value that does not fit its field.
  [[nodiscard]] DatResult<std::string> build(QetLayout* layout = nullptr) const;
  // Writes build() to `path` (raw bytes) with replace_file, so a failure leaves any file there
  // as it was. A value that does not fit is an IoError of kind Other with the writer's text.
  [[nodiscard]] tl::expected<void, IoError> write_file(const std::string& path) const;

 private:
  struct Entry {
    std::string label;
    std::uint32_t file_id;
    std::string data;  // as given; compressed in build()
    QetEntryOptions options;
  };
  std::vector<Entry> entries_;
  std::vector<std::string> empty_namespaces_;
  std::optional<std::string> too_large_;  // the first value add() found beyond its field
};

}  // namespace quillmoor::dat
