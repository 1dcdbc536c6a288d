// The entry index as listing and checking tools see it: streamed, or one record at a time.
// mimecat's lookups never come here: they search the index record by record.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "archive/qet_format.h"
#include "quillmoor_dat/byte_buffer.h"
#include "quillmoor_dat/qet_reader.h"

namespace quillmoor::dat {
namespace {

QetReader::EntryInfo entry_info(const RawIndexRecord& r) {
  return QetReader::EntryInfo{r.namespace_bytes, r.file_id, r.offset,  r.size,
                              r.comp_size,       r.flags,   r.type_id, r.storage_id};
}

// Records per read of a streamed listing: 60 KiB, whatever the index size.
constexpr std::uint32_t kWalkChunk = 1024;

}  // namespace

bool QetReader::EntryInfo::is_compressed() const noexcept { return (flags & kFlagZstd) != 0; }
bool QetReader::EntryInfo::is_fallback() const noexcept { return (flags & kFlagFallback) != 0; }
std::uint8_t QetReader::EntryInfo::ignored_flags() const noexcept {
  return static_cast<std::uint8_t>(flags & ~kKnownFlags);
}

DatResult<void> QetReader::for_each_entry(
    const std::function<bool(const EntryInfo&)>& visit) const {
  const auto chunk =
      std::make_unique_for_overwrite<std::byte[]>(std::size_t{kWalkChunk} * kQetIndexRecordSize);
  for (std::uint32_t first = 0; first < entry_count_;) {
    const std::uint32_t count = std::min(kWalkChunk, entry_count_ - first);
    const std::span<std::byte> bytes(chunk.get(), std::size_t{count} * kQetIndexRecordSize);
    // Opening proved the whole index ends inside the file, so this cannot wrap.
    const std::uint64_t at = index_offset_ + std::uint64_t{kQetIndexRecordSize} * first;
    if (auto read = read_exact_at(file_, bytes, at); !read) {
      return tl::make_unexpected(DatError::io(std::move(read.error())));
    }
    BinaryReader in(bytes);
    for (std::uint32_t i = 0; i < count; ++i) {
      auto record = decode_index_record(in);
      if (!record) return tl::make_unexpected(DatError::bin_read(std::move(record.error())));
      if (!visit(entry_info(*record))) return {};
    }
    first += count;
  }
  return {};
}

DatResult<QetReader::EntryInfo> QetReader::find_entry(const ResourceKey& key) const {
  auto record = find_entry_in_namespace(key.namespace_label, key.file_id);
  if (!record) return tl::make_unexpected(std::move(record.error()));
  return entry_info(*record);
}

namespace {

RawIndexRecord record_of(const QetReader::EntryInfo& entry) {
  RawIndexRecord record{};  // only the fields extraction reads matter
  record.namespace_bytes = entry.namespace_bytes;
  record.file_id = entry.file_id;
  record.type_id = entry.type_id;
  record.offset = entry.offset;
  record.size = entry.size;
  record.comp_size = entry.comp_size;
  record.flags = entry.flags;
  record.storage_id = entry.storage_id;
  return record;
}

}  // namespace

DatResult<ByteBuffer> QetReader::read_entry(const EntryInfo& entry) const {
  return read_entry_data(record_of(entry));
}

DatResult<void> QetReader::read_entry(const EntryInfo& entry, ByteBuffer& out,
                                      ByteBuffer& scratch) const {
  return read_entry_data(record_of(entry), out, scratch);
}

}  // namespace quillmoor::dat
