/*
 * Assembles archive bytes and overwrites single fields in them, so that tests can make archives
 * with chosen, even contradictory, values. Each setter works out a field's position and ends in
 * put_bytes, which does the bounds check. Positions of records come from layout_, not from the
 * header bytes, so changing an offset in the header does not move where later setters write.
 */
#include "quillmoor_testing/qet_archive_builder.h"

#include <cstring>
#include <stdexcept>

#include "archive/qet_format.h"
#include "quillmoor_testing/memfd.h"

namespace quillmoor::testing {

using namespace dat;  // the format's constants

// Writes a header with the given values and appends `rest` as it is. Nothing checks that the
// values agree with each other or with the length of `rest`.
QetArchiveBuilder QetArchiveBuilder::raw(std::uint32_t entry_count, std::uint64_t index_offset,
                                         std::uint32_t metadata_size, std::string_view rest) {
  QetArchiveBuilder b;
  b.bytes_.assign(kQetHeaderSize, '\0');
  b.put_bytes(kHeaderMagicAt,
              std::string_view(reinterpret_cast<const char*>(kQetMagic.data()), kQetMagic.size()));
  b.set_version(kQetVersion);
  b.set_entry_count(entry_count);
  b.set_index_offset(index_offset);
  b.set_metadata_size(metadata_size);
  b.bytes_.append(rest);
  b.layout_.entry_count = entry_count;
  b.layout_.index_offset = index_offset;
  b.layout_.metadata_size = metadata_size;
  // The metadata ends where the index starts: offset 100 with size 40 gives 60. An offset of 10
  // with size 40 gives 0 instead of wrapping round.
  b.layout_.metadata_offset = index_offset >= metadata_size ? index_offset - metadata_size : 0;
  return b;
}

void QetArchiveBuilder::put_bytes(std::uint64_t at, std::string_view v) {
  // `at` is tested first so that the subtraction cannot wrap. With 64 bytes built, 4 bytes at 62
  // are refused because only 2 remain. A patch never grows the archive.
  if (at > bytes_.size() || v.size() > bytes_.size() - at) {
    throw std::out_of_range("patch beyond the built archive");
  }
  std::memcpy(bytes_.data() + at, v.data(), v.size());
}

void QetArchiveBuilder::put_u8(std::uint64_t at, std::uint8_t v) {
  put_bytes(at, std::string(1, static_cast<char>(v)));
}

namespace {
std::string little_endian(std::uint64_t v, int width) {
  std::string out;
  // Lowest byte first, whatever the host's byte order: 0x01020304 in width 4 gives 04 03 02 01.
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}
}  // namespace

void QetArchiveBuilder::put_u32(std::uint64_t at, std::uint32_t v) {
  put_bytes(at, little_endian(v, 4));
}

void QetArchiveBuilder::put_u64(std::uint64_t at, std::uint64_t v) {
  put_bytes(at, little_endian(v, 8));
}

void QetArchiveBuilder::set_magic(std::string_view four_bytes) {
  put_bytes(kHeaderMagicAt, four_bytes);
}
void QetArchiveBuilder::set_version(std::uint32_t v) { put_u32(kHeaderVersionAt, v); }
void QetArchiveBuilder::set_entry_count(std::uint32_t v) { put_u32(kHeaderEntryCountAt, v); }
void QetArchiveBuilder::set_index_offset(std::uint64_t v) { put_u64(kHeaderIndexOffsetAt, v); }
void QetArchiveBuilder::set_metadata_size(std::uint32_t v) { put_u32(kHeaderMetadataSizeAt, v); }

void QetArchiveBuilder::set_namespace_count(std::uint32_t v) {
  put_u32(layout_.metadata_offset, v);
}

void QetArchiveBuilder::set_namespace_name(std::size_t i, std::string_view raw32) {
  std::string field(raw32);
  // A short name is padded with zeros, which also clears the old name's tail; a longer one is cut,
  // so the fields after it stay untouched.
  field.resize(kNamespaceSize, '\0');
  put_bytes(ns_record(i) + kNamespaceNameAt, field);
}

void QetArchiveBuilder::set_namespace_start(std::size_t i, std::uint32_t v) {
  put_u32(ns_record(i) + kNamespaceStartAt, v);
}

void QetArchiveBuilder::set_namespace_entry_count(std::size_t i, std::uint32_t v) {
  put_u32(ns_record(i) + kNamespaceEntryCountAt, v);
}

void QetArchiveBuilder::set_entry_name(std::size_t i, std::string_view raw32) {
  std::string field(raw32);
  field.resize(kNamespaceSize, '\0');
  put_bytes(index_record(i) + kEntryNameAt, field);
}

void QetArchiveBuilder::set_entry_file_id(std::size_t i, std::uint32_t v) {
  put_u32(index_record(i) + kEntryFileIdAt, v);
}
void QetArchiveBuilder::set_entry_offset(std::size_t i, std::uint64_t v) {
  put_u64(index_record(i) + kEntryOffsetAt, v);
}
void QetArchiveBuilder::set_entry_size(std::size_t i, std::uint32_t v) {
  put_u32(index_record(i) + kEntrySizeAt, v);
}
void QetArchiveBuilder::set_entry_comp_size(std::size_t i, std::uint32_t v) {
  put_u32(index_record(i) + kEntryCompSizeAt, v);
}
void QetArchiveBuilder::set_entry_flags(std::size_t i, std::uint8_t v) {
  put_u8(index_record(i) + kEntryFlagsAt, v);
}

// Records follow the count field that opens the metadata. `i` is not compared with the number of
// namespaces; only put_bytes limits where the write may land.
std::uint64_t QetArchiveBuilder::ns_record(std::size_t i) const {
  return layout_.metadata_offset + kMetadataCountSize + kQetNamespaceRecordSize * i;
}

std::uint64_t QetArchiveBuilder::index_record(std::size_t i) const {
  return layout_.index_offset + kQetIndexRecordSize * i;
}

DatResult<QetReader> open_bytes(std::string_view bytes) {
  return QetReader::from_source(memfd_with(bytes));
}

}  // namespace quillmoor::testing
