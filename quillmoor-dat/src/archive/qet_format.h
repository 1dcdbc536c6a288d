// The QET format as stored: record sizes, field offsets, flag bits, raw records and their
// decoders. Private: the reader, the writer, the test builder and the fuzz seeds share it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "quillmoor_dat/binary_reader.h"
#include "quillmoor_dat/resource_namespace.h"

namespace quillmoor::dat {

inline constexpr std::array<std::byte, 4> kQetMagic = {std::byte{'Q'}, std::byte{'E'},
                                                       std::byte{'T'}, std::byte{0}};
inline constexpr std::uint32_t kQetVersion = 2;

// Header, at offset 0. Offsets are bytes from the start of the record.
inline constexpr std::size_t kQetHeaderSize = 24;
// Opening reads this much of the file at once: the header and, in a small archive (the writer puts
// the metadata after the stored bytes), the namespace metadata and the file's end.
inline constexpr std::size_t kQetHeadReadSize = 4096;
inline constexpr std::size_t kHeaderMagicAt = 0;
inline constexpr std::size_t kHeaderVersionAt = 4;
inline constexpr std::size_t kHeaderEntryCountAt = 8;
inline constexpr std::size_t kHeaderIndexOffsetAt = 12;
inline constexpr std::size_t kHeaderMetadataSizeAt = 20;

// Namespace metadata: a 4-byte record count, then the records.
inline constexpr std::size_t kMetadataCountSize = 4;
inline constexpr std::size_t kQetNamespaceRecordSize = 40;
inline constexpr std::size_t kNamespaceNameAt = 0;
inline constexpr std::size_t kNamespaceStartAt = 32;
inline constexpr std::size_t kNamespaceEntryCountAt = 36;

// Entry index records.
inline constexpr std::size_t kQetIndexRecordSize = 60;
inline constexpr std::size_t kEntryNameAt = 0;
inline constexpr std::size_t kEntryFileIdAt = 32;
inline constexpr std::size_t kEntryTypeIdAt = 36;
inline constexpr std::size_t kEntryOffsetAt = 40;
inline constexpr std::size_t kEntrySizeAt = 48;
inline constexpr std::size_t kEntryCompSizeAt = 52;
inline constexpr std::size_t kEntryFlagsAt = 56;
inline constexpr std::size_t kEntryStorageIdAt = 57;
inline constexpr std::size_t kEntryReservedAt = 58;

inline constexpr std::uint8_t kFlagZstd = 0x01;
inline constexpr std::uint8_t kFlagFallback = 0x04;
inline constexpr std::uint8_t kKnownFlags = kFlagZstd | kFlagFallback;

// Fields in file order; widths as stored.
struct RawQetHeader {
  std::array<std::byte, 4> magic;
  std::uint32_t version;
  std::uint32_t entry_count;    // records in the entry index
  std::uint64_t index_offset;   // file position of record 0
  std::uint32_t metadata_size;  // bytes; the block ends where the index begins
};
static_assert(kHeaderMetadataSizeAt + 4 == kQetHeaderSize);

struct RawNamespaceRecord {
  ResourceNamespace::Bytes namespace_bytes;  // zero-padded label, not validated here
  std::uint32_t start_index;                 // record number, not a byte offset
  std::uint32_t entry_count;
};
static_assert(kNamespaceStartAt == kNamespaceSize);
static_assert(kNamespaceEntryCountAt + 4 == kQetNamespaceRecordSize);

struct RawIndexRecord {
  ResourceNamespace::Bytes namespace_bytes;  // never validated nor compared by lookups
  std::uint32_t file_id;
  std::uint32_t type_id;
  std::uint64_t offset;     // position of the stored bytes
  std::uint32_t size;       // bytes, after decompression
  std::uint32_t comp_size;  // bytes stored at offset
  std::uint8_t flags;       // kFlagZstd, kFlagFallback; other bits are ignored
  std::uint8_t storage_id;
  std::array<std::byte, 2> reserved;
};
static_assert(kEntryFileIdAt == kNamespaceSize);
static_assert(kEntryReservedAt + 2 == kQetIndexRecordSize);

constexpr std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) noexcept {
  if (b > std::numeric_limits<std::uint64_t>::max() - a) return std::nullopt;
  return a + b;
}

constexpr std::optional<std::uint32_t> checked_add32(std::uint32_t a, std::uint32_t b) noexcept {
  if (b > std::numeric_limits<std::uint32_t>::max() - a) return std::nullopt;
  return a + b;
}

// Each decoder reads its record's fields in file order at the reader's position and advances past
// it; the first field that fails ends the record.
[[nodiscard]] inline BinResult<RawQetHeader> decode_qet_header(BinaryReader& reader) {
  RecordCursor in(reader, "QetHeader");
  RawQetHeader h;
  h.magic = in.bytes<4>("magic");
  h.version = in.u32("version");
  h.entry_count = in.u32("entry_count");
  h.index_offset = in.u64("index_offset");
  h.metadata_size = in.u32("metadata_size");
  if (auto error = in.take_error()) return tl::make_unexpected(std::move(*error));
  return h;
}

[[nodiscard]] inline BinResult<RawNamespaceRecord> decode_namespace_record(BinaryReader& reader) {
  RecordCursor in(reader, "QetNamespaceIndexEntry");
  RawNamespaceRecord r;
  r.namespace_bytes = in.bytes<kNamespaceSize>("namespace");
  r.start_index = in.u32("start_index");
  r.entry_count = in.u32("entry_count");
  if (auto error = in.take_error()) return tl::make_unexpected(std::move(*error));
  return r;
}

[[nodiscard]] inline BinResult<RawIndexRecord> decode_index_record(BinaryReader& reader) {
  RecordCursor in(reader, "QetEntry");
  RawIndexRecord r;
  r.namespace_bytes = in.bytes<kNamespaceSize>("namespace");
  r.file_id = in.u32("file_id");
  r.type_id = in.u32("type_id");
  r.offset = in.u64("offset");
  r.size = in.u32("size");
  r.comp_size = in.u32("comp_size");
  r.flags = in.u8("flags");
  r.storage_id = in.u8("storage_id");
  r.reserved = in.bytes<2>("reserved");
  if (auto error = in.take_error()) return tl::make_unexpected(std::move(*error));
  return r;
}

}  // namespace quillmoor::dat
