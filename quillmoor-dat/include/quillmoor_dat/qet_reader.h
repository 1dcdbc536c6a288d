// One opened QET archive: validated header and namespace spans; the entry index stays on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmoor_dat/dat_error.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/resource_namespace.h"
#include "quillmoor_dat/resource_source.h"

namespace quillmoor::dat {

struct RawIndexRecord;  // the on-disk index record; private to the archive code

struct NamespaceSpan {
  ResourceNamespace name;
  std::uint32_t start_index;  // record number of the first entry, not a byte offset
  std::uint32_t entry_count;
};

// Whether `head` starts with the four bytes every QET archive starts with: for tools that must tell
// an archive from other data before opening it.
bool has_qet_magic(std::string_view head) noexcept;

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
  // The validated runs of the index, in stored (ascending) order.
  std::span<const NamespaceSpan> namespace_spans() const noexcept { return spans_; }
  std::uint64_t file_len() const noexcept { return file_len_; }

  // One index record as a listing shows it.
  struct EntryInfo {
    ResourceNamespace::Bytes namespace_bytes;  // raw stored field, not validated
    std::uint32_t file_id;
    std::uint64_t offset;
    std::uint32_t size;       // bytes, after decompression
    std::uint32_t comp_size;  // bytes stored
    std::uint8_t flags;       // as stored; the accessors below name its bits
    std::uint32_t type_id;    // carried, not interpreted
    std::uint8_t storage_id;

    bool is_compressed() const noexcept;
    bool is_fallback() const noexcept;
    // The flag bits readers ignore; tools show them so that odd archives stand out.
    std::uint8_t ignored_flags() const noexcept;
  };
  // Calls `visit` with every index record in file order, reading the index a bounded chunk at a
  // time, so memory stays the same whatever the index size. `visit` returns false to stop early.
  [[nodiscard]] DatResult<void> for_each_entry(
      const std::function<bool(const EntryInfo&)>& visit) const;
  // The record that get_file_by_key would serve for `key` (same probes), or why there is none:
  // NotFound, InvalidNamespace, or the error that kept the index from being read.
  [[nodiscard]] DatResult<EntryInfo> find_entry(const ResourceKey& key) const;
  // The bytes of the entry a record describes, checked and decompressed as get_file_by_key serves
  // them; reaches duplicates and records that no lookup would find.
  [[nodiscard]] DatResult<ByteBuffer> read_entry(const EntryInfo& entry) const;
  // The same bytes, checks and errors, into `out`, with `scratch` for a compressed entry's stored
  // bytes. Both keep their room from call to call, so reading many entries touches fresh memory
  // only for the largest.
  [[nodiscard]] DatResult<void> read_entry(const EntryInfo& entry, ByteBuffer& out,
                                           ByteBuffer& scratch) const;
  // read_entry() into `out` that hands the bytes to `take(offset, bytes)` on this thread as they
  // arrive, in order, while a second thread decompresses a large entry: written on at once, they
  // are still in the cache. Where the decoder had to start over, everything comes again from
  // offset 0, so `take` should write at the offsets it is given. `take` returns false to stop
  // early; the result is then success, whatever the entry holds further on. `take` must not throw.
  using EntryBytesSink = std::function<bool(std::uint64_t offset, std::span<const std::byte>)>;
  [[nodiscard]] DatResult<void> read_entry(const EntryInfo& entry, ByteBuffer& out,
                                           ByteBuffer& scratch, const EntryBytesSink& take) const;

  // A part of an entry that reads on its own: bytes [from, from + size) of what read_entry gives.
  struct EntryPiece {
    std::uint64_t from;
    std::uint64_t size;
    std::uint64_t stored_at;  // within the entry's stored bytes
    std::uint64_t stored_size;
  };
  // Pieces that together give all of an entry's bytes, in order, so that a reader in the middle
  // of a large entry reads and decompresses little. A plain entry is cut every `plain_piece`
  // bytes; a compressed one has a piece per zstd frame when every frame declares its size, the
  // sizes add up to the entry's and there are at most `max_pieces`, else one piece for the whole.
  // Reads the frames' headers only; the entry's range is checked as read_entry checks it.
  [[nodiscard]] DatResult<std::vector<EntryPiece>> entry_pieces(const EntryInfo& entry,
                                                                std::uint64_t plain_piece,
                                                                std::size_t max_pieces) const;
  // The bytes of one of entry_pieces(entry)'s pieces, checked as read_entry checks the whole.
  [[nodiscard]] DatResult<void> read_entry_piece(const EntryInfo& entry, const EntryPiece& piece,
                                                 ByteBuffer& out, ByteBuffer& scratch) const;
  // The same bytes handed to `take(offset in the entry, bytes)` a few blocks at a time as they are
  // decompressed, each while still in the cache: for writing a piece out. Where the decoder had to
  // start over, the piece's bytes come again from its start. `take` returns false to stop early;
  // the result is then success.
  [[nodiscard]] DatResult<void> read_entry_piece(const EntryInfo& entry, const EntryPiece& piece,
                                                 ByteBuffer& out, ByteBuffer& scratch,
                                                 const EntryBytesSink& take) const;

  // Bytes [at, at + out.size()) of what an entry stores, as they lie in the file, compressed or
  // not: for copying the entry into another archive as it is. The entry's range is checked as
  // read_entry checks it, and the part asked for against its stored size.
  [[nodiscard]] DatResult<void> read_stored(const EntryInfo& entry, std::uint64_t at,
                                            std::span<std::byte> out) const;

  [[nodiscard]] DatResult<ByteBuffer> get_file_by_key(const ResourceKey& key) const override;
  // A compressed entry is published as it decompresses.
  [[nodiscard]] DatResult<void> fill_file_by_key(const ResourceKey& key, ByteBuffer& out,
                                                 FillProgress& progress) const override;
  std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const override;
  bool has_namespace(std::string_view label) const override;

 private:
  QetReader(FileDescriptor file, std::uint32_t entry_count, std::uint64_t index_offset,
            std::uint64_t file_len, std::vector<NamespaceSpan> spans) noexcept
      : file_(std::move(file)),
        entry_count_(entry_count),
        index_offset_(index_offset),
        file_len_(file_len),
        spans_(std::move(spans)) {}

  // The span with exactly this namespace, or null. In memory; no file access.
  const NamespaceSpan* find_span(const ResourceNamespace& name) const noexcept;
  // Binary search over the span's run of the on-disk index, one index record read per probe.
  [[nodiscard]] DatResult<RawIndexRecord> find_entry_in_namespace(std::string_view label,
                                                                  std::uint32_t file_id) const;
  // The entry's bytes: one read of exactly comp_size bytes, then decompression when flagged.
  [[nodiscard]] DatResult<ByteBuffer> read_entry_data(const RawIndexRecord& entry) const;
  // With `progress`, the bytes are published to it as they are written.
  [[nodiscard]] DatResult<void> read_entry_data(const RawIndexRecord& entry, ByteBuffer& out,
                                                ByteBuffer& scratch,
                                                FillProgress* progress = nullptr) const;

  // The header as read; magic and version are fixed by validation, so they are not kept.
  FileDescriptor file_;
  std::uint32_t entry_count_ = 0;
  std::uint64_t index_offset_ = 0;    // index_end <= file_len_ was proved at opening
  std::uint64_t file_len_ = 0;        // taken once at opening; ranges are judged against it
  std::vector<NamespaceSpan> spans_;  // strictly ascending by name
};

}  // namespace quillmoor::dat
