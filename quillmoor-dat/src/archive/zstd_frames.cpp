#include "archive/zstd_frames.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound, ZSTD_getFrameHeader
#include <zstd.h>

#include "quillmoor_dat/internal/endian.h"

namespace quillmoor::dat {
namespace {

constexpr std::uint32_t kFrameMagic = 0xFD2FB528;
constexpr std::uint32_t kSkippableMask = 0xFFFFFFF0;
constexpr std::uint32_t kSkippableMagic = 0x184D2A50;
constexpr std::size_t kSkippableHeaderSize = 8;  // magic, then a 4-byte length
constexpr std::size_t kBlockHeaderSize = 3;
constexpr std::size_t kChecksumSize = 4;
// Output committed up front, as a multiple of the stored size: what real data compresses by, so
// that a frame of tiny blocks that each claim the block size limit commits only as its output
// arrives.
constexpr std::size_t kExpectedRatio = 8;
// Output published to a reader at a time: large enough that the wake-ups cost nothing measurable,
// small enough that the reader rarely waits.
constexpr std::size_t kPublishStep = std::size_t{256} << 10;

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* dctx) const noexcept { ZSTD_freeDCtx(dctx); }
};

}  // namespace

std::optional<unsigned long long> zstd_content_bound(std::span<const std::byte> src) {
  unsigned long long total = 0;
  std::size_t pos = 0;
  while (pos < src.size()) {
    if (src.size() - pos < kSkippableHeaderSize) return std::nullopt;
    const std::uint32_t magic = load_le32(src.data() + pos);
    if ((magic & kSkippableMask) == kSkippableMagic) {
      const std::uint64_t skip = load_le32(src.data() + pos + 4);
      if (skip > src.size() - pos - kSkippableHeaderSize) return std::nullopt;
      pos += kSkippableHeaderSize + static_cast<std::size_t>(skip);
      continue;
    }
    if (magic != kFrameMagic) return std::nullopt;
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, src.data() + pos, src.size() - pos) != 0) return std::nullopt;
    pos += header.headerSize;
    unsigned long long frame = 0;
    const unsigned long long compressed_block_max =
        std::min<unsigned long long>(header.blockSizeMax, ZSTD_BLOCKSIZE_MAX);
    for (bool last = false; !last;) {
      if (src.size() - pos < kBlockHeaderSize) return std::nullopt;
      const auto block = static_cast<std::uint32_t>(load_le(src.data() + pos, kBlockHeaderSize));
      pos += kBlockHeaderSize;
      last = (block & 1) != 0;
      const std::uint32_t size = block >> 3;
      std::size_t stored_size = 0;
      switch ((block >> 1) & 3) {
        case 0:  // raw
          frame += size;
          stored_size = size;
          break;
        case 1:  // RLE: one byte repeated
          frame += size;
          stored_size = 1;
          break;
        case 2:  // compressed
          frame += compressed_block_max;
          stored_size = size;
          break;
        default:  // reserved
          return std::nullopt;
      }
      if (stored_size > src.size() - pos) return std::nullopt;
      pos += stored_size;
    }
    if (header.checksumFlag) {
      if (src.size() - pos < kChecksumSize) return std::nullopt;
      pos += kChecksumSize;
    }
    // A frame that states its size must produce exactly that much to succeed.
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
      frame = std::min(frame, header.frameContentSize);
    }
    total += frame;
  }
  return total;
}

namespace {

// The output's size for `stored`: at most `capacity`, and never more than the frames can fill.
// Nothing when the library would refuse the frames outright.
std::optional<std::size_t> output_size(std::span<const std::byte> stored, std::size_t capacity) {
  // `capacity` comes from the index and may be far larger than any output this input can produce.
  // The block walk's bound is never below what the library accepts, so capping the buffer by it
  // changes no outcome (too-short output is still a size mismatch, too-long still fails) and a
  // lying size cannot make us allocate gigabytes. The library's own bound is only the fallback: it
  // takes raw and RLE blocks for no larger than the block size limit, which the one-shot decoder
  // does not.
  unsigned long long bound = 0;
  if (const auto blocks = zstd_content_bound(stored)) {
    bound = *blocks;
  } else {
    bound = ZSTD_decompressBound(stored.data(), stored.size());
    if (bound == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  }
  return static_cast<std::size_t>(std::min<unsigned long long>(capacity, bound));
}

tl::expected<void, IoError> make_room(std::span<const std::byte> stored, std::size_t out_size,
                                      ByteBuffer& out) {
  const std::size_t fill =
      stored.size() > out_size / kExpectedRatio ? out_size : stored.size() * kExpectedRatio;
  return out.reuse_for_overwrite(out_size, fill);
}

// Block by block into `out`, publishing as it goes and dropping the input consumed: false at the
// first thing the decoder refuses.
bool decompress_blocks(ZSTD_DCtx* dctx, ByteBuffer& stored_buffer, ByteBuffer& out,
                       FillProgress& progress) {
  const std::span<const std::byte> stored = stored_buffer.span();
  std::byte* const dst = out.data();
  const std::size_t capacity = out.size();
  std::size_t in = 0, produced = 0, published = 0, discarded = 0;
  while (in < stored.size()) {
    if (ZSTD_isError(ZSTD_decompressBegin(dctx))) return false;
    for (std::size_t need; (need = ZSTD_nextSrcSizeToDecompress(dctx)) != 0;) {
      if (need > stored.size() - in) return false;
      const std::size_t made = ZSTD_decompressContinue(dctx, dst + produced, capacity - produced,
                                                       stored.data() + in, need);
      if (ZSTD_isError(made)) return false;
      in += need;
      produced += made;
      if (produced - published >= kPublishStep) {
        published = produced;
        progress.filled(published);
        stored_buffer.discard(discarded, in);
        discarded = in;
      }
    }
  }
  out.set_size(produced);
  return true;
}

}  // namespace

tl::expected<bool, IoError> decompress_zstd_into(std::span<const std::byte> stored,
                                                 std::size_t capacity, ByteBuffer& out) {
  // The library rejects an empty source, but no frames decode to no bytes.
  if (stored.empty()) {
    out.set_size(0);
    return true;
  }
  const auto out_size = output_size(stored, capacity);
  if (!out_size) return false;
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return tl::make_unexpected(IoError::from_errno(ENOMEM));
  if (auto room = make_room(stored, *out_size, out); !room)
    return tl::make_unexpected(std::move(room.error()));
  std::byte none[1];  // a valid destination when there is no room at all
  void* dst = *out_size == 0 ? static_cast<void*>(none) : static_cast<void*>(out.data());
  const std::size_t produced =
      ZSTD_decompressDCtx(dctx.get(), dst, *out_size, stored.data(), stored.size());
  if (ZSTD_isError(produced)) return false;
  out.set_size(produced);
  return true;
}

tl::expected<Streamed, IoError> decompress_zstd_streamed(ByteBuffer& stored, std::size_t capacity,
                                                         ByteBuffer& out, FillProgress& progress) {
  const auto out_size =
      stored.empty() ? std::optional<std::size_t>(0) : output_size(stored.span(), capacity);
  if (!out_size) return Streamed::NotZstd;
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return tl::make_unexpected(IoError::from_errno(ENOMEM));
  if (auto room = make_room(stored.span(), *out_size, out); !room)
    return tl::make_unexpected(std::move(room.error()));
  progress.begin(out.span());
  if (decompress_blocks(dctx.get(), stored, out, progress)) return Streamed::Done;
  progress.abandon();
  return Streamed::Refused;
}

tl::expected<std::optional<ByteBuffer>, IoError> decompress_zstd(std::span<const std::byte> stored,
                                                                 std::size_t capacity) {
  ByteBuffer out;
  auto done = decompress_zstd_into(stored, capacity, out);
  if (!done) return tl::make_unexpected(std::move(done.error()));
  if (!*done) return std::optional<ByteBuffer>();
  return std::optional<ByteBuffer>(std::move(out));
}

}  // namespace quillmoor::dat
