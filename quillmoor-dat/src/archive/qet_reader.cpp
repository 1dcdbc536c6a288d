// Opening a QET archive, and entry lookup and extraction over its on-disk index.
#include "quillmoor_dat/qet_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound, ZSTD_getFrameHeader
#include <zstd.h>

#include "archive/qet_format.h"

namespace quillmoor::dat {
namespace {

tl::unexpected<DatError> io_error(IoError error) {
  return tl::make_unexpected(DatError(DatError::Io{std::move(error)}));
}

tl::unexpected<DatError> bin_read_error(BinReadError error) {
  return tl::make_unexpected(DatError(DatError::BinRead{std::move(error)}));
}

tl::unexpected<DatError> not_found(std::uint32_t file_id) {
  return tl::make_unexpected(DatError(DatError::NotFound{file_id}));
}

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* dctx) const noexcept { ZSTD_freeDCtx(dctx); }
};

// What the frames of `src` can decompress to at most, judged from their block headers: a raw or
// RLE block yields its stated size, a compressed block at most the frame's block size limit. A frame
// header's content size is only a claim (ZSTD_decompressBound trusts it), so a few hostile bytes can
// declare gigabytes; the blocks cannot. Nothing when the frames do not parse as standard frames: the
// library then judges them itself.
std::optional<unsigned long long> block_content_bound(std::span<const std::byte> src) {
  const auto byte_at = [&](std::size_t i) { return std::to_integer<std::uint32_t>(src[i]); };
  const auto le32_at = [&](std::size_t i) {
    return byte_at(i) | byte_at(i + 1) << 8 | byte_at(i + 2) << 16 | byte_at(i + 3) << 24;
  };
  constexpr std::uint32_t kFrameMagic = 0xFD2FB528;
  constexpr std::uint32_t kSkippableMask = 0xFFFFFFF0, kSkippableMagic = 0x184D2A50;
  constexpr std::size_t kBlockHeaderSize = 3;
  unsigned long long total = 0;
  std::size_t pos = 0;
  while (pos < src.size()) {
    if (src.size() - pos < 8) return std::nullopt;
    const std::uint32_t magic = le32_at(pos);
    if ((magic & kSkippableMask) == kSkippableMagic) {
      const std::uint64_t skip = le32_at(pos + 4);
      if (skip > src.size() - pos - 8) return std::nullopt;
      pos += 8 + static_cast<std::size_t>(skip);
      continue;
    }
    if (magic != kFrameMagic) return std::nullopt;
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, src.data() + pos, src.size() - pos) != 0) return std::nullopt;
    pos += header.headerSize;
    unsigned long long frame = 0;
    const unsigned long long compressed_block_max = std::min<unsigned long long>(header.blockSizeMax, ZSTD_BLOCKSIZE_MAX);
    for (bool last = false; !last;) {
      if (src.size() - pos < kBlockHeaderSize) return std::nullopt;
      const std::uint32_t block = byte_at(pos) | byte_at(pos + 1) << 8 | byte_at(pos + 2) << 16;
      pos += kBlockHeaderSize;
      last = (block & 1) != 0;
      const std::uint32_t size = block >> 3;
      std::size_t stored_size = 0;
      switch ((block >> 1) & 3) {
        case 0: frame += size; stored_size = size; break;         // raw
        case 1: frame += size; stored_size = 1; break;            // RLE: one byte repeated
        case 2: frame += compressed_block_max; stored_size = size; break;
        default: return std::nullopt;                             // reserved
      }
      if (stored_size > src.size() - pos) return std::nullopt;
      pos += stored_size;
    }
    if (header.checksumFlag) {
      if (src.size() - pos < 4) return std::nullopt;
      pos += 4;
    }
    // A frame that states its size must produce exactly that much to succeed.
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) frame = std::min(frame, header.frameContentSize);
    total += frame;
  }
  return total;
}

// One-shot decompression of all of `stored` into at most `capacity` bytes; nothing on any failure.
std::optional<ByteBuffer> decompress_zstd(std::span<const std::byte> stored, std::size_t capacity) {
  // The library rejects an empty source, but no frames decode to no bytes.
  if (stored.empty()) return ByteBuffer{};
  // `capacity` comes from the index and may be far larger than any output this input can produce.
  // Both bounds are never below what the frames can yield, so capping the buffer by them changes no
  // outcome (too-short output is still a size mismatch, too-long still fails) and a lying size
  // cannot make us allocate gigabytes.
  unsigned long long bound = ZSTD_decompressBound(stored.data(), stored.size());
  if (bound == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  if (const auto blocks = block_content_bound(stored)) bound = std::min(bound, *blocks);
  const std::size_t out_size = static_cast<std::size_t>(std::min<unsigned long long>(capacity, bound));
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return std::nullopt;
  ByteBuffer out = ByteBuffer::for_overwrite(out_size);
  std::byte none[1];  // a valid destination when there is no room at all
  void* dst = out_size == 0 ? static_cast<void*>(none) : static_cast<void*>(out.data());
  const std::size_t produced = ZSTD_decompressDCtx(dctx.get(), dst, out_size, stored.data(), stored.size());
  if (ZSTD_isError(produced)) return std::nullopt;
  out.set_size(produced);
  return out;
}

// Validates the namespace metadata block and turns it into spans.
DatResult<std::vector<NamespaceSpan>> read_namespace_spans(const FileDescriptor& file, std::uint64_t metadata_offset,
                                                           std::uint32_t metadata_size,
                                                           std::uint32_t header_entry_count) {
  std::vector<NamespaceSpan> spans;
  if (metadata_size == 0) return spans;

  // The caller proved the block lies inside the file, so this allocation is bounded by its length.
  ByteBuffer block = ByteBuffer::for_overwrite(metadata_size);
  if (auto read = FileExtPolyfill::read_exact_at_compat(file, block.span(), metadata_offset); !read) {
    return io_error(std::move(read.error()));
  }
  BinaryReader in(block.span());
  auto count = in.read_u32();
  if (!count) return bin_read_error(std::move(count.error()));

  const std::uint64_t required = 4 + std::uint64_t{kQetNamespaceRecordSize} * *count;  // cannot wrap
  if (metadata_size != required) {
    return corruption(fmt::format("QET metadata size mismatch: header says {}, metadata contents require {}",
                                  metadata_size, required));
  }
  spans.reserve(*count);

  std::uint32_t expected = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto record = decode_namespace_record(in);
    if (!record) return bin_read_error(std::move(record.error()));
    auto name = ResourceNamespace::from_bytes(record->namespace_bytes);
    if (!name) return tl::make_unexpected(std::move(name.error()));
    if (i > 0 && !(spans.back().name < *name)) {
      return corruption("QET namespace metadata is not strictly sorted");
    }
    if (record->start_index != expected) {
      return corruption(fmt::format("QET namespace metadata is not contiguous: expected start {}, found {}",
                                    expected, record->start_index));
    }
    const auto end = checked_add32(record->start_index, record->entry_count);
    if (!end) return corruption("QET namespace span overflow");
    if (*end > header_entry_count) {
      return corruption(
          fmt::format("QET namespace span exceeds total entry count ({} > {})", *end, header_entry_count));
    }
    spans.push_back(NamespaceSpan{*name, record->start_index, record->entry_count});
    expected = *end;
  }
  if (expected != header_entry_count) {
    return corruption(fmt::format("QET namespace metadata covered {} entries but header declares {}", expected,
                                  header_entry_count));
  }
  return spans;
}

}  // namespace

DatResult<QetReader> QetReader::open(std::string_view path) {
  const std::string c_path(path);
  if (c_path.find('\0') != std::string::npos) {
    return tl::make_unexpected(DatError(
        DatError::PathError{c_path, IoError::other("file name contained an unexpected NUL byte")}));
  }
  // O_NONBLOCK: a FIFO that happens to carry the name must not hang the open; regular files ignore it.
  const int fd = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return tl::make_unexpected(DatError(DatError::PathError{c_path, IoError::from_errno(errno)}));
  return from_source(FileDescriptor(fd));
}

DatResult<QetReader> QetReader::from_source(FileDescriptor file) {
  // One read covers the whole header, so a short file fails as I/O before any field is judged.
  std::array<std::byte, kQetHeaderSize> raw;  // filled by the read below
  if (auto read = FileExtPolyfill::read_exact_at_compat(file, raw, 0); !read) {
    return io_error(std::move(read.error()));
  }
  BinaryReader in(raw);
  auto header = decode_qet_header(in);
  if (!header) return bin_read_error(std::move(header.error()));
  if (header->magic != kQetMagic) return tl::make_unexpected(DatError(DatError::InvalidMagic{"QET"}));
  if (header->version != kQetVersion) {
    return tl::make_unexpected(DatError(DatError::UnsupportedVersion{header->version}));
  }

  auto file_len = FileExtPolyfill::len_compat(file);
  if (!file_len) return io_error(std::move(file_len.error()));

  constexpr std::uint32_t kMaxEntries = std::numeric_limits<std::uint32_t>::max() / kQetIndexRecordSize;
  if (header->entry_count > kMaxEntries) return corruption("QET index size overflow");
  const std::uint32_t index_size = header->entry_count * static_cast<std::uint32_t>(kQetIndexRecordSize);
  const auto index_end = checked_add(header->index_offset, index_size);
  if (!index_end) return corruption("QET index range overflow");
  if (*index_end > *file_len) {
    return corruption(fmt::format("QET index extends beyond file size ({} > {})", *index_end, *file_len));
  }
  if (header->index_offset < header->metadata_size) return corruption("QET metadata offset underflow");
  const std::uint64_t metadata_offset = header->index_offset - header->metadata_size;
  if (metadata_offset < kQetHeaderSize) {
    return corruption(fmt::format("QET metadata offset {} is within header area", metadata_offset));
  }
  if (header->entry_count != 0 && header->metadata_size == 0) {
    return corruption("QET v2 archives with entries must include namespace metadata");
  }

  auto spans = read_namespace_spans(file, metadata_offset, header->metadata_size, header->entry_count);
  if (!spans) return tl::make_unexpected(std::move(spans.error()));
  return QetReader(std::move(file), header->entry_count, header->index_offset, header->metadata_size, *file_len,
                   std::move(*spans));
}

std::vector<std::string> QetReader::namespaces() const {
  std::vector<std::string> out;
  out.reserve(spans_.size());
  for (const NamespaceSpan& span : spans_) out.emplace_back(span.name.as_str());
  return out;
}

const NamespaceSpan* QetReader::find_span(const ResourceNamespace& name) const noexcept {
  const auto it = std::lower_bound(spans_.begin(), spans_.end(), name,
                                   [](const NamespaceSpan& span, const ResourceNamespace& n) { return span.name < n; });
  if (it == spans_.end() || it->name != name) return nullptr;
  return &*it;
}

DatResult<RawIndexRecord> QetReader::find_entry_in_namespace(std::string_view label, std::uint32_t file_id) const {
  auto name = ResourceNamespace::create(label);
  if (!name) return tl::make_unexpected(std::move(name.error()));
  const NamespaceSpan* span = find_span(*name);
  if (span == nullptr || span->entry_count == 0) return not_found(file_id);
  std::uint32_t lo = span->start_index;
  const auto last = checked_add32(span->start_index, span->entry_count - 1);
  if (!last) return not_found(file_id);
  std::uint32_t hi = *last;

  // Invariant: if the target is in the run, it lies in [lo, hi]. Equal ids return at the first probe
  // that meets one, so the probe order is part of the format's contract: keep it exactly.
  for (;;) {
    const std::uint32_t mid = lo + (hi - lo) / 2;  // no (lo + hi) overflow
    // mid < entry_count_ and the whole index was proved to end inside the file, so this cannot wrap.
    const std::uint64_t at = index_offset_ + std::uint64_t{kQetIndexRecordSize} * mid;
    std::array<std::byte, kQetIndexRecordSize> raw;  // filled by the read below
    if (auto read = FileExtPolyfill::read_exact_at_compat(file_, raw, at); !read) {
      return io_error(std::move(read.error()));
    }
    BinaryReader in(raw);
    auto record = decode_index_record(in);
    if (!record) return bin_read_error(std::move(record.error()));
    if (record->file_id == file_id) return *record;
    if (record->file_id < file_id) {
      lo = mid + 1;
    } else if (mid == lo) {
      return not_found(file_id);
    } else {
      hi = mid - 1;
    }
    if (hi < lo) return not_found(file_id);
  }
}

DatResult<ByteBuffer> QetReader::read_entry_data(const RawIndexRecord& entry) const {
  const auto end = checked_add(entry.offset, entry.comp_size);
  if (!end) {
    return corruption(fmt::format("Entry offset overflow for 0x{:08X}: offset {} + comp_size {}", entry.file_id,
                                  entry.offset, entry.comp_size));
  }
  if (*end > file_len_) {
    return corruption(fmt::format("Entry range out of bounds for 0x{:08X}: offset {} + comp_size {} > file_len {}",
                                  entry.file_id, entry.offset, entry.comp_size, file_len_));
  }
  ByteBuffer stored = ByteBuffer::for_overwrite(entry.comp_size);
  if (auto read = FileExtPolyfill::read_exact_at_compat(file_, stored.span(), entry.offset); !read) {
    return io_error(std::move(read.error()));
  }
  if ((entry.flags & kFlagZstd) == 0) return stored;  // size is not consulted for plain entries

  auto data = decompress_zstd(stored.span(), entry.size);
  if (!data) return tl::make_unexpected(DatError(DatError::DecompressionFailed{entry.file_id}));
  if (data->size() != entry.size) {
    return corruption(fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}", entry.file_id,
                                  entry.size, data->size()));
  }
  return std::move(*data);
}

DatResult<ByteBuffer> QetReader::get_file_by_key(const ResourceKey& key) const {
  auto entry = find_entry_in_namespace(key.namespace_label, key.file_id);
  if (!entry) return tl::make_unexpected(std::move(entry.error()));
  return read_entry_data(*entry);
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

}  // namespace quillmoor::dat
