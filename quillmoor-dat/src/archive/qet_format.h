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
// Stores one field's value in `out`; on failure gives back the error with the "While parsing field"
// frame naming the caller's line.
template <typename T>
[[nodiscard]] std::optional<BinReadError> read_field(T& out, BinResult<T>&& value, const char* name,
                                                     const char* record,
                                                     SourceLocation where = SourceLocation::current()) {
  if (!value) return std::move(value.error()).with_field(name, record, where);
  out = std::move(*value);
  return std::nullopt;
}
}  // namespace detail

// Each decoder reads its record's fields in file order at the reader's position and advances past
// it; the first field that fails ends the record.
[[nodiscard]] inline BinResult<RawQetHeader> decode_qet_header(BinaryReader& in) {
  constexpr const char* kRecord = "QetHeader";
  RawQetHeader h;  // every field is assigned below before use
  std::optional<BinReadError> failed;
  if ((failed = detail::read_field(h.magic, in.read_array<4>(), "magic", kRecord)) ||
      (failed = detail::read_field(h.version, in.read_u32(), "version", kRecord)) ||
      (failed = detail::read_field(h.entry_count, in.read_u32(), "entry_count", kRecord)) ||
      (failed = detail::read_field(h.index_offset, in.read_u64(), "index_offset", kRecord)) ||
      (failed = detail::read_field(h.metadata_size, in.read_u32(), "metadata_size", kRecord))) {
    return tl::make_unexpected(std::move(*failed));
  }
  return h;
}

[[nodiscard]] inline BinResult<RawNamespaceRecord> decode_namespace_record(BinaryReader& in) {
  constexpr const char* kRecord = "QetNamespaceIndexEntry";
  RawNamespaceRecord r;
  std::optional<BinReadError> failed;
  if ((failed = detail::read_field(r.namespace_bytes, in.read_array<kNamespaceSize>(), "namespace", kRecord)) ||
      (failed = detail::read_field(r.start_index, in.read_u32(), "start_index", kRecord)) ||
      (failed = detail::read_field(r.entry_count, in.read_u32(), "entry_count", kRecord))) {
    return tl::make_unexpected(std::move(*failed));
  }
  return r;
}

[[nodiscard]] inline BinResult<RawIndexRecord> decode_index_record(BinaryReader& in) {
  constexpr const char* kRecord = "QetEntry";
  RawIndexRecord r;
  std::optional<BinReadError> failed;
  if ((failed = detail::read_field(r.namespace_bytes, in.read_array<kNamespaceSize>(), "namespace", kRecord)) ||
      (failed = detail::read_field(r.file_id, in.read_u32(), "file_id", kRecord)) ||
      (failed = detail::read_field(r.type_id, in.read_u32(), "type_id", kRecord)) ||
      (failed = detail::read_field(r.offset, in.read_u64(), "offset", kRecord)) ||
      (failed = detail::read_field(r.size, in.read_u32(), "size", kRecord)) ||
      (failed = detail::read_field(r.comp_size, in.read_u32(), "comp_size", kRecord)) ||
      (failed = detail::read_field(r.flags, in.read_u8(), "flags", kRecord)) ||
      (failed = detail::read_field(r.storage_id, in.read_u8(), "storage_id", kRecord)) ||
      (failed = detail::read_field(r.reserved, in.read_array<2>(), "reserved", kRecord))) {
    return tl::make_unexpected(std::move(*failed));
  }
  return r;
}

}  // namespace quillmoor::dat
