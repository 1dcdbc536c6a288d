// The whole entry index as a listing tool shows it. Lookups never come here: they search the index
// record by record.
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "archive/qet_format.h"
#include "quillmoor_dat/byte_buffer.h"
#include "quillmoor_dat/qet_reader.h"

namespace quillmoor::dat {

DatResult<std::vector<QetReader::EntryInfo>> QetReader::list_entries() const {
  // Opening proved entry_count_ index records fit 32 bits and the index ends inside the file, so one read
  // of the whole index is bounded by the file's length.
  const std::size_t index_size = std::size_t{entry_count_} * kQetIndexRecordSize;
  ByteBuffer index = ByteBuffer::for_overwrite(index_size);
  if (auto read = read_exact_at(file_, index.span(), index_offset_); !read) {
    return tl::make_unexpected(DatError::io(std::move(read.error())));
  }

  std::vector<EntryInfo> entries;
  entries.reserve(entry_count_);
  BinaryReader in(index.span());
  for (std::uint32_t i = 0; i < entry_count_; ++i) {
    auto record = decode_index_record(in);
    if (!record) return tl::make_unexpected(DatError::bin_read(std::move(record.error())));
    entries.push_back(EntryInfo{record->namespace_bytes, record->file_id, record->offset,
                                record->size, record->comp_size, record->flags});
  }
  return entries;
}

}  // namespace quillmoor::dat
