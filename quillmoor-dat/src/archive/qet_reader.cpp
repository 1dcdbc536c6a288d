// Opening a QET archive, and entry lookup and extraction over its on-disk index.
#include "quillmoor_dat/qet_reader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "archive/qet_format.h"
#include "archive/zstd_frames.h"
#include "quillmoor_dat/threads.h"

namespace quillmoor::dat {

bool has_qet_magic(std::string_view head) noexcept {
  return head.size() >= kQetMagic.size() &&
         std::memcmp(head.data(), kQetMagic.data(), kQetMagic.size()) == 0;
}
namespace {

// Validates the namespace metadata block and turns it into spans. `head` holds the file's first
// bytes; the block is read from the file only where the head does not hold it.
DatResult<std::vector<NamespaceSpan>> read_namespace_spans(const FileDescriptor& file,
                                                           std::span<const std::byte> head,
                                                           std::uint64_t metadata_offset,
                                                           std::uint32_t metadata_size,
                                                           std::uint32_t header_entry_count) {
  std::vector<NamespaceSpan> spans;
  if (metadata_size == 0) return spans;

  std::span<const std::byte> bytes;
  ByteBuffer block;
  if (metadata_offset <= head.size() && metadata_size <= head.size() - metadata_offset) {
    bytes = head.subspan(static_cast<std::size_t>(metadata_offset), metadata_size);
  } else {
    // The caller proved the block lies inside the file, so this allocation is bounded by its
    // length.
    auto made = ByteBuffer::for_overwrite(metadata_size);
    if (!made) return tl::make_unexpected(DatError::io(std::move(made.error())));
    block = std::move(*made);
    if (auto read = read_exact_at(file, block.span(), metadata_offset); !read) {
      return tl::make_unexpected(DatError::io(std::move(read.error())));
    }
    bytes = block.span();
  }
  BinaryReader in(bytes);
  auto count = in.read_u32();
  if (!count) return tl::make_unexpected(DatError::bin_read(std::move(count.error())));

  // Cannot wrap: 40 times a 32-bit count fits 64 bits.
  const std::uint64_t required =
      kMetadataCountSize + std::uint64_t{kQetNamespaceRecordSize} * *count;
  if (metadata_size != required) {
    return tl::make_unexpected(DatError::corruption(
        fmt::format("QET metadata size mismatch: header says {}, metadata contents require {}",
                    metadata_size, required)));
  }
  spans.reserve(*count);

  std::uint32_t expected = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto record = decode_namespace_record(in);
    if (!record) return tl::make_unexpected(DatError::bin_read(std::move(record.error())));
    auto name = ResourceNamespace::from_bytes(record->namespace_bytes);
    if (!name) return tl::make_unexpected(std::move(name.error()));
    if (i > 0 && !(spans.back().name < *name)) {
      return tl::make_unexpected(
          DatError::corruption("QET namespace metadata is not strictly sorted"));
    }
    if (record->start_index != expected) {
      return tl::make_unexpected(DatError::corruption(
          fmt::format("QET namespace metadata is not contiguous: expected start {}, found {}",
                      expected, record->start_index)));
    }
    const auto end = checked_add32(record->start_index, record->entry_count);
    if (!end) return tl::make_unexpected(DatError::corruption("QET namespace span overflow"));
    if (*end > header_entry_count) {
      return tl::make_unexpected(DatError::corruption(fmt::format(
          "QET namespace span exceeds total entry count ({} > {})", *end, header_entry_count)));
    }
    spans.push_back(NamespaceSpan{*name, record->start_index, record->entry_count});
    expected = *end;
  }
  if (expected != header_entry_count) {
    return tl::make_unexpected(DatError::corruption(
        fmt::format("QET namespace metadata covered {} entries but header declares {}", expected,
                    header_entry_count)));
  }
  return spans;
}

// The file's first bytes with one read; fewer only where the file ends sooner, and then always
// the whole header, or the error that reading it gives. Sets `ended` when the file ended inside the
// head, whose size is then the file's length.
tl::expected<std::size_t, IoError> read_head(const FileDescriptor& file, std::span<std::byte> head,
                                             bool& ended) {
  auto read = read_at(file.get(), head, 0);
  if (!read) return tl::make_unexpected(std::move(read.error()));
  auto got = *read;
  ended = got < head.size();
  if (got < kQetHeaderSize) {
    // Read on for the rest of the header as a header read would, to the same end or error.
    if (auto rest = read_exact_at(file, head.subspan(got, kQetHeaderSize - got), got); !rest) {
      return tl::make_unexpected(std::move(rest.error()));
    }
    got = kQetHeaderSize;
    ended = false;  // the file grew while we read: ask its length
  }
  return got;
}

}  // namespace

DatResult<QetReader> QetReader::open(std::string_view path) {
  const std::string c_path(path);
  if (c_path.find('\0') != std::string::npos) {
    return tl::make_unexpected(
        DatError::path(c_path, IoError::other("file name contained an unexpected NUL byte")));
  }
  // Not blocking: a FIFO that happens to carry the name must not hang the open; regular files
  // ignore it.
  auto file = open_for_reading(c_path, Blocking::No);
  if (!file) return tl::make_unexpected(DatError::path(c_path, std::move(file.error())));
  return from_source(std::move(*file));
}

DatResult<QetReader> QetReader::from_source(FileDescriptor file) {
  // One read covers the whole header, so a short file fails as I/O before any field is judged. It
  // takes the file's first 4 KiB at once: a small archive then needs no length query (the read
  // ended at its end) and no metadata read.
  std::array<std::byte, kQetHeadReadSize> head_bytes;  // filled by the read below
  bool ended = false;
  auto head_size = read_head(file, head_bytes, ended);
  if (!head_size) return tl::make_unexpected(DatError::io(std::move(head_size.error())));
  const std::span<const std::byte> head(head_bytes.data(), *head_size);
  BinaryReader in(head.first(kQetHeaderSize));
  auto header = decode_qet_header(in);
  if (!header) return tl::make_unexpected(DatError::bin_read(std::move(header.error())));
  if (header->magic != kQetMagic) return tl::make_unexpected(DatError::invalid_magic("QET"));
  if (header->version != kQetVersion) {
    return tl::make_unexpected(DatError::unsupported_version(header->version));
  }
  auto file_len = ended ? tl::expected<std::uint64_t, IoError>(head.size()) : file_length(file);
  if (!file_len) return tl::make_unexpected(DatError::io(std::move(file_len.error())));

  constexpr std::uint32_t kMaxEntries =
      std::numeric_limits<std::uint32_t>::max() / kQetIndexRecordSize;
  if (header->entry_count > kMaxEntries) {
    return tl::make_unexpected(DatError::corruption("QET index size overflow"));
  }
  const std::uint32_t index_size =
      header->entry_count * static_cast<std::uint32_t>(kQetIndexRecordSize);
  const auto index_end = checked_add(header->index_offset, index_size);
  if (!index_end) return tl::make_unexpected(DatError::corruption("QET index range overflow"));
  if (*index_end > *file_len) {
    return tl::make_unexpected(DatError::corruption(
        fmt::format("QET index extends beyond file size ({} > {})", *index_end, *file_len)));
  }
  if (header->index_offset < header->metadata_size) {
    return tl::make_unexpected(DatError::corruption("QET metadata offset underflow"));
  }
  const std::uint64_t metadata_offset = header->index_offset - header->metadata_size;
  if (metadata_offset < kQetHeaderSize) {
    return tl::make_unexpected(DatError::corruption(
        fmt::format("QET metadata offset {} is within header area", metadata_offset)));
  }
  if (header->entry_count != 0 && header->metadata_size == 0) {
    return tl::make_unexpected(
        DatError::corruption("QET v2 archives with entries must include namespace metadata"));
  }

  auto spans =
      read_namespace_spans(file, head, metadata_offset, header->metadata_size, header->entry_count);
  if (!spans) return tl::make_unexpected(std::move(spans.error()));
  return QetReader(std::move(file), header->entry_count, header->index_offset, *file_len,
                   std::move(*spans));
}

std::vector<std::string> QetReader::namespaces() const {
  std::vector<std::string> out;
  out.reserve(spans_.size());
  for (const NamespaceSpan& span : spans_) out.emplace_back(span.name.as_str());
  return out;
}

const NamespaceSpan* QetReader::find_span(const ResourceNamespace& name) const noexcept {
  const auto it = std::lower_bound(
      spans_.begin(), spans_.end(), name,
      [](const NamespaceSpan& span, const ResourceNamespace& n) { return span.name < n; });
  if (it == spans_.end() || it->name != name) return nullptr;
  return &*it;
}

DatResult<RawIndexRecord> QetReader::find_entry_in_namespace(std::string_view label,
                                                             std::uint32_t file_id) const {
  auto name = ResourceNamespace::create(label);
  if (!name) return tl::make_unexpected(std::move(name.error()));
  const NamespaceSpan* span = find_span(*name);
  if (span == nullptr || span->entry_count == 0) {
    return tl::make_unexpected(DatError::not_found(file_id));
  }
  std::uint32_t lo = span->start_index;
  const auto last = checked_add32(span->start_index, span->entry_count - 1);
  if (!last) return tl::make_unexpected(DatError::not_found(file_id));
  std::uint32_t hi = *last;

  // Invariant: if the target is in the run, it lies in [lo, hi]. Equal ids return at the first
  // probe that meets one, so the probe order is part of the format's contract: keep it exactly.
  for (;;) {
    const std::uint32_t mid = lo + (hi - lo) / 2;  // no (lo + hi) overflow
    // mid < entry_count_ and the whole index was proved to end inside the file: cannot wrap.
    const std::uint64_t at = index_offset_ + std::uint64_t{kQetIndexRecordSize} * mid;
    std::array<std::byte, kQetIndexRecordSize> raw;  // filled by the read below
    if (auto read = read_exact_at(file_, raw, at); !read) {
      return tl::make_unexpected(DatError::io(std::move(read.error())));
    }
    BinaryReader in(raw);
    auto record = decode_index_record(in);
    if (!record) return tl::make_unexpected(DatError::bin_read(std::move(record.error())));
    if (record->file_id == file_id) return *record;
    if (record->file_id < file_id) {
      lo = mid + 1;
    } else if (mid == lo) {
      return tl::make_unexpected(DatError::not_found(file_id));
    } else {
      hi = mid - 1;
    }
    if (hi < lo) return tl::make_unexpected(DatError::not_found(file_id));
  }
}

DatResult<ByteBuffer> QetReader::read_entry_data(const RawIndexRecord& entry) const {
  ByteBuffer out, scratch;
  if (auto read = read_entry_data(entry, out, scratch); !read)
    return tl::make_unexpected(std::move(read.error()));
  return out;
}

DatResult<void> QetReader::read_entry_data(const RawIndexRecord& entry, ByteBuffer& out,
                                           ByteBuffer& scratch, FillProgress* progress) const {
  const auto end = checked_add(entry.offset, entry.comp_size);
  if (!end) {
    return tl::make_unexpected(DatError::corruption(
        fmt::format("Entry offset overflow for 0x{:08X}: offset {} + comp_size {}", entry.file_id,
                    entry.offset, entry.comp_size)));
  }
  if (*end > file_len_) {
    return tl::make_unexpected(DatError::corruption(fmt::format(
        "Entry range out of bounds for 0x{:08X}: offset {} + comp_size {} > file_len {}",
        entry.file_id, entry.offset, entry.comp_size, file_len_)));
  }
  const bool compressed = (entry.flags & kFlagZstd) != 0;
  const auto sized = [&entry, &out]() -> DatResult<void> {
    if (out.size() != entry.size) {
      return tl::make_unexpected(DatError::corruption(
          fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}", entry.file_id,
                      entry.size, out.size())));
    }
    return {};
  };
  if (compressed && progress != nullptr) {
    // The stored bytes a window at a time, so that few of them are held while the reader's own
    // memory grows.
    const auto read = [this, &entry](std::uint64_t pos, std::span<std::byte> bytes) {
      return read_exact_at(file_, bytes, entry.offset + pos);
    };
    auto streamed = decompress_zstd_streamed(entry.comp_size, read, entry.size, out, *progress);
    if (!streamed) return tl::make_unexpected(DatError::io(std::move(streamed.error())));
    if (*streamed == Streamed::Done) return sized();
    // Refused: the one-shot decoder has the last word, on all the stored bytes.
    progress = nullptr;
  }

  ByteBuffer& stored = compressed ? scratch : out;  // size is not consulted for plain entries
  if (auto room = stored.reuse_for_overwrite(entry.comp_size, entry.comp_size); !room)
    return tl::make_unexpected(DatError::io(std::move(room.error())));
  if (auto read = read_exact_at(file_, stored.span(), entry.offset); !read) {
    return tl::make_unexpected(DatError::io(std::move(read.error())));
  }
  if (!compressed) {
    if (progress != nullptr) progress->begin(out.span());
    return {};
  }

  auto data = decompress_zstd_into(stored.span(), entry.size, out);
  if (!data) return tl::make_unexpected(DatError::io(std::move(data.error())));
  if (!*data) return tl::make_unexpected(DatError::decompression_failed(entry.file_id));
  return sized();
}

DatResult<ByteBuffer> QetReader::get_file_by_key(const ResourceKey& key) const {
  auto entry = find_entry_in_namespace(key.namespace_label, key.file_id);
  if (!entry) return tl::make_unexpected(std::move(entry.error()));
  return read_entry_data(*entry);
}

DatResult<void> QetReader::fill_file_by_key(const ResourceKey& key, ByteBuffer& out,
                                            FillProgress& progress) const {
  auto entry = find_entry_in_namespace(key.namespace_label, key.file_id);
  if (!entry) return tl::make_unexpected(std::move(entry.error()));
  ByteBuffer scratch;
  return read_entry_data(*entry, out, scratch, &progress);
}

std::optional<ResourceMetadata> QetReader::get_metadata_by_key(const ResourceKey& key) const {
  auto entry = ok_or_absent(find_entry_in_namespace(key.namespace_label, key.file_id));
  if (!entry) return std::nullopt;
  return ResourceMetadata{entry->file_id, entry->size, (entry->flags & kFlagFallback) != 0};
}

bool QetReader::has_namespace(std::string_view label) const {
  const auto name = ok_or_absent(ResourceNamespace::create(label));
  return name && find_span(*name) != nullptr;
}

// ----- The entry index as listing and checking tools see it: streamed, or one record at a time.
// mimecat's lookups never come here: they search the index record by record.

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

DatResult<void> QetReader::read_entry(const EntryInfo& entry, ByteBuffer& out, ByteBuffer& scratch,
                                      const EntryBytesSink& take) const {
  const RawIndexRecord record = record_of(entry);
  const auto whole = [&]() -> DatResult<void> {
    if (auto read = read_entry_data(record, out, scratch); !read) return read;
    (void)take(0, out.span());
    return {};
  };
  // Below this a second thread costs more than the cache misses it saves.
  constexpr std::size_t kOverlapFrom = std::size_t{1} << 20;
  if (!entry.is_compressed() || entry.size < kOverlapFrom) return whole();

  FillProgress progress;
  DatResult<void> read;
  HelperThread filler;  // after what it writes, so that it is joined first on every way out
  if (!filler.start([&](std::stop_token) {
        try {
          read = read_entry_data(record, out, scratch, &progress);
          progress.end(read.has_value());
        } catch (...) {
          progress.end(false);  // else this thread waits for bytes that never come
          throw;                // out of memory: join() throws it here
        }
      }))
    return whole();  // no thread: read here, then handed over
  // Steps that stay in the cache between the decoder's write and this thread's read.
  constexpr std::size_t kStep = std::size_t{512} << 10;
  const std::span<const std::byte> bytes = progress.bytes();
  (void)progress.commit_rest();  // the zero-fill of the rest, on this core while the first comes
  bool taking = true;
  for (std::size_t at = 0; taking && at < bytes.size();) {
    const std::size_t next = std::min(bytes.size(), at + kStep);
    if (!progress.wait_for(next)) break;
    taking = take(at, bytes.subspan(at, next - at));
    at = next;
  }
  progress.let_go();
  filler.join();
  if (!read) return read;
  if (taking && progress.abandoned()) (void)take(0, out.span());  // decoded again, one-shot
  return {};
}

namespace {

DatResult<void> check_range(const QetReader::EntryInfo& entry, std::uint64_t file_len) {
  const auto end = checked_add(entry.offset, entry.comp_size);
  if (!end) {
    return tl::make_unexpected(DatError::corruption(
        fmt::format("Entry offset overflow for 0x{:08X}: offset {} + comp_size {}", entry.file_id,
                    entry.offset, entry.comp_size)));
  }
  if (*end > file_len) {
    return tl::make_unexpected(DatError::corruption(fmt::format(
        "Entry range out of bounds for 0x{:08X}: offset {} + comp_size {} > file_len {}",
        entry.file_id, entry.offset, entry.comp_size, file_len)));
  }
  return {};
}

}  // namespace

DatResult<std::vector<QetReader::EntryPiece>> QetReader::entry_pieces(
    const EntryInfo& entry, std::uint64_t plain_piece, std::size_t max_pieces) const {
  if (auto range = check_range(entry, file_len_); !range)
    return tl::make_unexpected(std::move(range.error()));
  std::vector<EntryPiece> pieces;
  if (!entry.is_compressed()) {
    // Plain bytes are what is stored, whatever the index says they decompress to.
    const std::uint64_t step = std::max<std::uint64_t>(plain_piece, 1);
    for (std::uint64_t at = 0; at < entry.comp_size; at += step) {
      const std::uint64_t n = std::min<std::uint64_t>(step, entry.comp_size - at);
      pieces.push_back({at, n, at, n});
    }
    return pieces;
  }
  const EntryPiece whole{0, entry.size, 0, entry.comp_size};
  if (entry.comp_size == 0) return std::vector{whole};
  const auto read = [this, &entry](std::uint64_t pos, std::span<std::byte> bytes) {
    return read_exact_at(file_, bytes, entry.offset + pos);
  };
  auto frames = zstd_frames(entry.comp_size, read, max_pieces);
  if (!frames) return tl::make_unexpected(DatError::io(std::move(frames.error())));
  if (!*frames) return std::vector{whole};
  std::uint64_t from = 0;
  for (const ZstdFrame& frame : **frames) {
    if (frame.declared > entry.size - from) return std::vector{whole};
    pieces.push_back({from, frame.declared, frame.stored_at, frame.stored_size});
    from += frame.declared;
  }
  if (from != entry.size) return std::vector{whole};
  return pieces;
}

DatResult<void> QetReader::read_entry_piece(const EntryInfo& entry, const EntryPiece& piece,
                                            ByteBuffer& out, ByteBuffer& scratch) const {
  if (entry.is_compressed() && piece.from == 0 && piece.size == entry.size &&
      piece.stored_size == entry.comp_size)
    return read_entry(entry, out, scratch);
  if (auto range = check_range(entry, file_len_); !range)
    return tl::make_unexpected(std::move(range.error()));
  if (piece.stored_at > entry.comp_size || piece.stored_size > entry.comp_size - piece.stored_at) {
    return tl::make_unexpected(DatError::corruption(
        fmt::format("Piece out of the entry 0x{:08X}: at {} + {} > comp_size {}", entry.file_id,
                    piece.stored_at, piece.stored_size, entry.comp_size)));
  }
  const bool compressed = entry.is_compressed();
  ByteBuffer& stored = compressed ? scratch : out;
  const auto stored_size = static_cast<std::size_t>(piece.stored_size);
  if (auto room = stored.reuse_for_overwrite(stored_size, stored_size); !room)
    return tl::make_unexpected(DatError::io(std::move(room.error())));
  if (auto read = read_exact_at(file_, stored.span(), entry.offset + piece.stored_at); !read)
    return tl::make_unexpected(DatError::io(std::move(read.error())));
  if (!compressed) return {};
  auto data = decompress_zstd_into(stored.span(), static_cast<std::size_t>(piece.size), out);
  if (!data) return tl::make_unexpected(DatError::io(std::move(data.error())));
  if (!*data) return tl::make_unexpected(DatError::decompression_failed(entry.file_id));
  if (out.size() != piece.size) {
    return tl::make_unexpected(DatError::corruption(
        fmt::format("Decompressed size mismatch for 0x{:08X} at {}: expected {}, got {}",
                    entry.file_id, piece.from, piece.size, out.size())));
  }
  return {};
}

DatResult<void> QetReader::read_entry_piece(const EntryInfo& entry, const EntryPiece& piece,
                                            ByteBuffer& out, ByteBuffer& scratch,
                                            const EntryBytesSink& take) const {
  const auto whole = [&]() -> DatResult<void> {
    if (auto read = read_entry_piece(entry, piece, out, scratch); !read) return read;
    (void)take(piece.from, out.span());
    return {};
  };
  if (!entry.is_compressed() || piece.size == 0) return whole();
  if (auto range = check_range(entry, file_len_); !range)
    return tl::make_unexpected(std::move(range.error()));
  if (piece.stored_at > entry.comp_size || piece.stored_size > entry.comp_size - piece.stored_at)
    return whole();  // which says why
  // The size is the frames' claim: committed only as far as real data compresses, the rest as
  // the decoder writes it, as for the whole piece.
  const auto size = static_cast<std::size_t>(piece.size);
  const std::size_t fill =
      piece.stored_size > size / 8 ? size : static_cast<std::size_t>(piece.stored_size) * 8;
  if (auto room = out.reuse_for_overwrite(size, fill); !room)
    return tl::make_unexpected(DatError::io(std::move(room.error())));
  const auto read = [&](std::uint64_t pos, std::span<std::byte> bytes) {
    return read_exact_at(file_, bytes, entry.offset + piece.stored_at + pos);
  };
  bool taking = true;
  const auto step = [&](std::size_t at, std::span<const std::byte> bytes) {
    taking = take(piece.from + at, bytes);
    return taking;
  };
  auto made = decompress_zstd_stepwise(piece.stored_size, read, out.span(), scratch, step);
  if (!made) return tl::make_unexpected(DatError::io(std::move(made.error())));
  if (!taking || (*made && **made == size)) return {};
  // Refused, or short: the one-shot decoder has the last word, and its error is the one to give.
  return whole();
}

DatResult<void> QetReader::read_stored(const EntryInfo& entry, std::uint64_t at,
                                       std::span<std::byte> out) const {
  if (auto range = check_range(entry, file_len_); !range) return range;
  if (at > entry.comp_size || out.size() > entry.comp_size - at) {
    return tl::make_unexpected(DatError::corruption(
        fmt::format("Stored part out of the entry 0x{:08X}: at {} + {} > comp_size {}",
                    entry.file_id, at, out.size(), entry.comp_size)));
  }
  if (auto read = read_exact_at(file_, out, entry.offset + at); !read)
    return tl::make_unexpected(DatError::io(std::move(read.error())));
  return {};
}

}  // namespace quillmoor::dat
