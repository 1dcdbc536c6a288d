// Raw QET records as stored on disk, and their decoders. Private to the archive code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "quillmoor_dat/binary_reader.h"
#include "quillmoor_dat/qet_writer.h"  // kQetHeaderSize, kQetNamespaceRecordSize, kQetIndexRecordSize
#include "quillmoor_dat/resource_namespace.h"

namespace quillmoor::dat {

inline constexpr std::array<std::byte, 4> kQetMagic = {std::byte{'Q'}, std::byte{'E'}, std::byte{'T'},
                                                       std::byte{0}};
inline constexpr std::uint32_t kQetVersion = 2;
inline constexpr std::uint8_t kFlagZstd = 0x01;
inline constexpr std::uint8_t kFlagFallback = 0x04;

// Fields in file order; widths as stored.
struct RawQetHeader {
  std::array<std::byte, 4> magic;
  std::uint32_t version;
  std::uint32_t entry_count;    // records in the entry index
  std::uint64_t index_offset;   // file position of record 0
  std::uint32_t metadata_size;  // bytes; the block ends where the index begins
};

struct RawNamespaceRecord {
  ResourceNamespace::Bytes namespace_bytes;  // zero-padded label, not validated here
  std::uint32_t start_index;                 // record number, not a byte offset
  std::uint32_t entry_count;
};

struct RawIndexRecord {
  ResourceNamespace::Bytes namespace_bytes;  // never validated nor compared by lookups
  std::uint32_t file_id;
  std::uint32_t type_id;
  std::uint64_t offset;     // position of the stored bytes
  std::uint32_t size;       // bytes, after decompression
  std::uint32_t comp_size;  // bytes stored at offset
  std::uint8_t flags;       // bit 0: zstd, bit 2: fallback
  std::uint8_t storage_id;
  std::array<std::byte, 2> reserved;
};

constexpr std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) noexcept {
  if (b > std::numeric_limits<std::uint64_t>::max() - a) return std::nullopt;
  return a + b;
}

constexpr std::optional<std::uint32_t> checked_add32(std::uint32_t a, std::uint32_t b) noexcept {
  if (b > std::numeric_limits<std::uint32_t>::max() - a) return std::nullopt;
  return a + b;
}

namespace detail {
// Reads one field and, on failure, adds the "While parsing field" frame with the caller's line.
template <typename T>
[[nodiscard]] BinResult<T> field(BinResult<T>&& value, const char* name, const char* record,
                                 SourceLocation where = SourceLocation::current()) {
  if (!value) return tl::make_unexpected(std::move(value.error()).with_field(name, record, where));
  return std::move(*value);
}
}  // namespace detail

// Each decoder reads its record at the reader's position and advances past it.
[[nodiscard]] inline BinResult<RawQetHeader> decode_qet_header(BinaryReader& in) {
  constexpr const char* kRecord = "QetHeader";
  RawQetHeader h;  // every field is assigned below before use
  auto magic = detail::field(in.read_array<4>(), "magic", kRecord);
  if (!magic) return tl::make_unexpected(std::move(magic.error()));
  h.magic = *magic;
  auto version = detail::field(in.read_u32(), "version", kRecord);
  if (!version) return tl::make_unexpected(std::move(version.error()));
  h.version = *version;
  auto entry_count = detail::field(in.read_u32(), "entry_count", kRecord);
  if (!entry_count) return tl::make_unexpected(std::move(entry_count.error()));
  h.entry_count = *entry_count;
  auto index_offset = detail::field(in.read_u64(), "index_offset", kRecord);
  if (!index_offset) return tl::make_unexpected(std::move(index_offset.error()));
  h.index_offset = *index_offset;
  auto metadata_size = detail::field(in.read_u32(), "metadata_size", kRecord);
  if (!metadata_size) return tl::make_unexpected(std::move(metadata_size.error()));
  h.metadata_size = *metadata_size;
  return h;
}

[[nodiscard]] inline BinResult<RawNamespaceRecord> decode_namespace_record(BinaryReader& in) {
  constexpr const char* kRecord = "QetNamespaceIndexEntry";
  RawNamespaceRecord r;
  auto ns = detail::field(in.read_array<kNamespaceSize>(), "namespace", kRecord);
  if (!ns) return tl::make_unexpected(std::move(ns.error()));
  r.namespace_bytes = *ns;
  auto start_index = detail::field(in.read_u32(), "start_index", kRecord);
  if (!start_index) return tl::make_unexpected(std::move(start_index.error()));
  r.start_index = *start_index;
  auto entry_count = detail::field(in.read_u32(), "entry_count", kRecord);
  if (!entry_count) return tl::make_unexpected(std::move(entry_count.error()));
  r.entry_count = *entry_count;
  return r;
}

[[nodiscard]] inline BinResult<RawIndexRecord> decode_index_record(BinaryReader& in) {
  constexpr const char* kRecord = "QetEntry";
  RawIndexRecord r;
  auto ns = detail::field(in.read_array<kNamespaceSize>(), "namespace", kRecord);
  if (!ns) return tl::make_unexpected(std::move(ns.error()));
  r.namespace_bytes = *ns;
  auto file_id = detail::field(in.read_u32(), "file_id", kRecord);
  if (!file_id) return tl::make_unexpected(std::move(file_id.error()));
  r.file_id = *file_id;
  auto type_id = detail::field(in.read_u32(), "type_id", kRecord);
  if (!type_id) return tl::make_unexpected(std::move(type_id.error()));
  r.type_id = *type_id;
  auto offset = detail::field(in.read_u64(), "offset", kRecord);
  if (!offset) return tl::make_unexpected(std::move(offset.error()));
  r.offset = *offset;
  auto size = detail::field(in.read_u32(), "size", kRecord);
  if (!size) return tl::make_unexpected(std::move(size.error()));
  r.size = *size;
  auto comp_size = detail::field(in.read_u32(), "comp_size", kRecord);
  if (!comp_size) return tl::make_unexpected(std::move(comp_size.error()));
  r.comp_size = *comp_size;
  auto flags = detail::field(in.read_u8(), "flags", kRecord);
  if (!flags) return tl::make_unexpected(std::move(flags.error()));
  r.flags = *flags;
  auto storage_id = detail::field(in.read_u8(), "storage_id", kRecord);
  if (!storage_id) return tl::make_unexpected(std::move(storage_id.error()));
  r.storage_id = *storage_id;
  auto reserved = detail::field(in.read_array<2>(), "reserved", kRecord);
  if (!reserved) return tl::make_unexpected(std::move(reserved.error()));
  r.reserved = *reserved;
  return r;
}

}  // namespace quillmoor::dat
