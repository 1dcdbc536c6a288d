#include "archive/zstd_frames.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stop_token>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound, ZSTD_getFrameHeader, ZSTD_initStaticDCtx
#include <zstd.h>

#include "quillmoor_dat/internal/endian.h"
#include "quillmoor_dat/threads.h"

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
// Stored bytes held at a time by the streamed read: room for the largest block with its header,
// and little beside the output and the decoded table (all of a frame would be there as their pages
// are first touched).
constexpr std::size_t kStoredWindow = ZSTD_BLOCKSIZE_MAX + 1024;
// From this output size on, the streamed fill commits the front half of its output itself and
// leaves the rest to the reader (FillProgress::commit_rest); the split is on a huge page.
constexpr std::size_t kShareCommitAtLeast = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From this output size on, a fill allowed two threads splits independent frames between them:
// below it, starting the thread costs about what it saves.
constexpr std::size_t kSplitAtLeast = std::size_t{4} << 20;

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* dctx) const noexcept { ZSTD_freeDCtx(dctx); }
};

}  // namespace

namespace {

// The standard frames a walk met, for splitting them between threads: where each starts in the
// stored bytes and the content size its header declares. Fixed room, so that an entry of countless
// tiny frames costs no allocation; an entry with more frames is not split.
struct FrameList {
  struct Frame {
    std::uint64_t stored_at;
    unsigned long long declared;  // ZSTD_CONTENTSIZE_UNKNOWN when the header does not say
  };
  static constexpr std::size_t kMaxFrames = 64;
  std::array<Frame, kMaxFrames> frames;  // the first `count` are set
  std::size_t count = 0;
  bool overflow = false;  // more frames than there is room for

  void add(std::uint64_t stored_at, unsigned long long declared) noexcept {
    if (count < kMaxFrames)
      frames[count++] = {stored_at, declared};
    else
      overflow = true;
  }
};

// The block walk of zstd_content_bound() over bytes read a piece at a time: `read(pos, out)` reads
// bytes [pos, pos + out.size()), always within `size`, and fails only as the system does. Records
// the frames in `frames` when given.
template <typename Read, typename Frames = FrameList>
tl::expected<std::optional<unsigned long long>, IoError> walk_bound(std::uint64_t size, Read&& read,
                                                                    Frames* frames = nullptr) {
  const std::optional<unsigned long long> refused;
  std::byte head[ZSTD_FRAMEHEADERSIZE_MAX];
  const auto fetch = [&](std::uint64_t pos, std::size_t n) {
    return read(pos, std::span(head, n));
  };
  unsigned long long total = 0;
  std::uint64_t pos = 0;
  while (pos < size) {
    if (size - pos < kSkippableHeaderSize) return refused;
    if (auto got = fetch(pos, kSkippableHeaderSize); !got) return tl::make_unexpected(got.error());
    const std::uint32_t magic = load_le32(head);
    if ((magic & kSkippableMask) == kSkippableMagic) {
      const std::uint64_t skip = load_le32(head + 4);
      if (skip > size - pos - kSkippableHeaderSize) return refused;
      pos += kSkippableHeaderSize + skip;
      continue;
    }
    if (magic != kFrameMagic) return refused;
    const auto head_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, size - pos));
    if (auto got = fetch(pos, head_size); !got) return tl::make_unexpected(got.error());
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, head, head_size) != 0) return refused;
    if (frames != nullptr) frames->add(pos, header.frameContentSize);
    pos += header.headerSize;
    unsigned long long frame = 0;
    const unsigned long long compressed_block_max =
        std::min<unsigned long long>(header.blockSizeMax, ZSTD_BLOCKSIZE_MAX);
    for (bool last = false; !last;) {
      if (size - pos < kBlockHeaderSize) return refused;
      if (auto got = fetch(pos, kBlockHeaderSize); !got) return tl::make_unexpected(got.error());
      const auto block = static_cast<std::uint32_t>(load_le(head, kBlockHeaderSize));
      pos += kBlockHeaderSize;
      last = (block & 1) != 0;
      const std::uint32_t block_size = block >> 3;
      std::uint64_t stored_size = 0;
      switch ((block >> 1) & 3) {
        case 0:  // raw
          frame += block_size;
          stored_size = block_size;
          break;
        case 1:  // RLE: one byte repeated
          frame += block_size;
          stored_size = 1;
          break;
        case 2:  // compressed
          frame += compressed_block_max;
          stored_size = block_size;
          break;
        default:  // reserved
          return refused;
      }
      if (stored_size > size - pos) return refused;
      pos += stored_size;
    }
    if (header.checksumFlag) {
      if (size - pos < kChecksumSize) return refused;
      pos += kChecksumSize;
    }
    // A frame that states its size must produce exactly that much to succeed.
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
      frame = std::min(frame, header.frameContentSize);
    }
    total += frame;
  }
  return std::optional<unsigned long long>(total);
}

}  // namespace

std::optional<unsigned long long> zstd_content_bound(std::span<const std::byte> src) {
  const auto copy = [src](std::uint64_t pos, std::span<std::byte> out) noexcept {
    std::memcpy(out.data(), src.data() + pos, out.size());
    return tl::expected<void, IoError>();
  };
  return *walk_bound(src.size(), copy);
}

tl::expected<std::optional<std::vector<ZstdFrame>>, IoError> zstd_frames(
    std::uint64_t stored_size, const ReadStored& read, std::size_t max_frames) {
  struct Frames {
    std::vector<ZstdFrame> list;
    std::size_t max;
    bool usable = true;  // every frame declares its size, and there are at most `max`
    void add(std::uint64_t stored_at, unsigned long long declared) {
      if (!usable) return;
      if (declared == ZSTD_CONTENTSIZE_UNKNOWN || list.size() == max) {
        usable = false;
        return;
      }
      if (!list.empty()) list.back().stored_size = stored_at - list.back().stored_at;
      list.push_back({stored_at, 0, declared});
    }
  } frames{{}, max_frames};
  auto bound = walk_bound(stored_size, read, &frames);
  if (!bound) return tl::make_unexpected(std::move(bound.error()));
  if (!*bound || !frames.usable || frames.list.empty()) return std::nullopt;
  frames.list.back().stored_size = stored_size - frames.list.back().stored_at;
  return std::optional(std::move(frames.list));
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

// Where a run of frames decompresses to: `out`, which starts `at` bytes into the whole output,
// whose memory is committed below `committed` (FillProgress::begin()).
struct Target {
  std::span<std::byte> out;
  std::size_t at;
  std::size_t committed;
  bool publish;  // tell the reader as bytes arrive: only for a run at the front of the output
};

// A decompression context and the stored bytes it holds at a time.
struct Worker {
  ZSTD_DCtx* dctx;
  std::span<std::byte> window;
};

// Stored bytes [from, to), whole frames, block by block into `target`, read through the worker's
// window a piece at a time: the bytes written, or nothing at the first thing the decoder refuses
// or once `stop` is asked for.
tl::expected<std::optional<std::size_t>, IoError> decompress_run(
    const Worker& worker, const ReadStored& read, std::uint64_t from, std::uint64_t to,
    const Target& target, FillProgress& progress, std::stop_token stop = {}) {
  const std::optional<std::size_t> refused;
  ZSTD_DCtx* const dctx = worker.dctx;
  const std::span<std::byte> window = worker.window;
  std::byte* const dst = target.out.data();
  const std::size_t capacity = target.out.size();
  const std::size_t committed = target.committed > target.at ? target.committed - target.at : 0;
  // The window holds stored bytes [start, start + held).
  std::uint64_t in = from, start = from;
  std::size_t held = 0, produced = 0, published = 0;
  bool all_committed = false;
  while (in < to) {
    if (ZSTD_isError(ZSTD_decompressBegin(dctx))) return refused;
    for (std::size_t need; (need = ZSTD_nextSrcSizeToDecompress(dctx)) != 0;) {
      if (need > to - in || need > window.size() || stop.stop_requested()) return refused;
      if (in + need > start + held) {
        // Keep what is left unconsumed, then read up to a window's worth after it.
        const auto kept = static_cast<std::size_t>(start + held - in);
        std::memmove(window.data(), window.data() + (in - start), kept);
        start = in;
        const auto more = static_cast<std::size_t>(
            std::min<std::uint64_t>(window.size() - kept, to - (start + kept)));
        if (auto got = read(start + kept, std::span(window.data() + kept, more)); !got)
          return tl::make_unexpected(std::move(got.error()));
        held = kept + more;
      }
      if (!all_committed && produced + ZSTD_BLOCKSIZE_MAX > committed) {
        if (!progress.commit_rest()) return tl::make_unexpected(IoError::from_errno(ENOMEM));
        all_committed = true;
      }
      const std::size_t made = ZSTD_decompressContinue(dctx, dst + produced, capacity - produced,
                                                       window.data() + (in - start), need);
      if (ZSTD_isError(made)) return refused;
      in += need;
      produced += made;
      if (target.publish && produced - published >= kPublishStep) {
        published = produced;
        progress.filled(target.at + published);
      }
    }
  }
  return produced;
}

// Where the frames split between two threads: the back starts at a frame's first stored byte
// and at the output byte the front's declared sizes add up to.
struct Split {
  std::uint64_t stored_at;
  std::size_t out_at;
};

// A split of 2 to kMaxFrames frames when every one declares its size and the sizes add up to
// exactly `out_size`: each frame then has a slot of its own in the output, and one that decodes
// to any other size fails as it would in one run.
std::optional<Split> plan_split(const FrameList& list, std::size_t out_size) {
  if (out_size < kSplitAtLeast || list.overflow || list.count < 2) return std::nullopt;
  unsigned long long total = 0;
  for (std::size_t i = 0; i < list.count; ++i) {
    const unsigned long long declared = list.frames[i].declared;
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared > out_size - total) return std::nullopt;
    total += declared;
  }
  if (total != out_size) return std::nullopt;
  // The first boundary at or past half, else the last: the reader sees the front's bytes as they
  // arrive, the back's only once both parts are done.
  std::size_t front = 0;
  for (std::size_t i = 1;; ++i) {
    front += static_cast<std::size_t>(list.frames[i - 1].declared);
    if (front >= out_size - front || i + 1 == list.count)
      return Split{list.frames[i].stored_at, front};
  }
}

// The front's frames on this thread, published as they arrive, and the back's on a second one
// into its own part of the output, published once both are done. The outcome is that of one run
// over all the frames: the front's failure first, as one run meets it first. Nothing when no
// second thread could start.
std::optional<tl::expected<bool, IoError>> decompress_in_two(
    const Split& split, std::uint64_t stored_size, const ReadStored& read,
    const Worker& front_worker, const Worker& back_worker, std::span<std::byte> out,
    std::size_t committed, FillProgress& progress) {
  const Target front_target{out.first(split.out_at), 0, committed, true};
  const Target back_target{out.subspan(split.out_at), split.out_at, committed, false};
  tl::expected<std::optional<std::size_t>, IoError> back = std::optional<std::size_t>();
  HelperThread helper;  // after what it writes, so that it is joined first on every way out
  if (!helper.start([&](std::stop_token stop) {
        back = decompress_run(back_worker, read, split.stored_at, stored_size, back_target,
                              progress, stop);
      }))
    return std::nullopt;
  const auto front = decompress_run(front_worker, read, 0, split.stored_at, front_target, progress);
  const bool front_done = front && *front && **front == front_target.out.size();
  if (!front_done) helper.request_stop();  // its outcome no longer matters
  helper.join();                           // out of memory in the back's read is thrown here
  if (!front) return tl::make_unexpected(front.error());
  if (!front_done) return false;
  if (!back) return tl::make_unexpected(std::move(back.error()));
  if (!*back || **back != back_target.out.size()) return false;
  progress.filled(out.size());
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

tl::expected<Streamed, IoError> decompress_zstd_streamed(std::uint64_t stored_size,
                                                         const ReadStored& read,
                                                         std::size_t capacity, ByteBuffer& out,
                                                         FillProgress& progress) {
  // As output_size(), from the block walk alone: the library's own bound needs all the bytes at
  // once, which is the one-shot decoder's business.
  std::optional<std::size_t> out_size = 0;
  FrameList frames;
  if (stored_size != 0) {
    auto bound = walk_bound(stored_size, read, &frames);
    if (!bound) return tl::make_unexpected(std::move(bound.error()));
    if (*bound)
      out_size = static_cast<std::size_t>(std::min<unsigned long long>(capacity, **bound));
    else
      out_size.reset();
  }
  const auto refuse = [&progress] {
    progress.abandon();
    return Streamed::Refused;
  };
  if (!out_size) return refuse();
  const auto split = progress.fill_threads() >= 2 ? plan_split(frames, *out_size) : std::nullopt;
  // A context and its window for each thread in one buffer, which is given back to the system
  // whole when done: a context alone would stay in the thread's heap, resident to the end.
  const std::size_t context = (ZSTD_estimateDCtxSize() + 63) & ~std::size_t{63};
  const std::size_t per_worker = context + kStoredWindow;
  ByteBuffer work;
  if (auto room = work.reuse_for_overwrite(per_worker * (split ? 2 : 1), 0); !room)
    return tl::make_unexpected(std::move(room.error()));
  const auto worker = [&work, context, per_worker](std::size_t i) -> std::optional<Worker> {
    const auto mine = work.span().subspan(i * per_worker, per_worker);
    ZSTD_DCtx* const dctx = ZSTD_initStaticDCtx(mine.data(), context);
    if (dctx == nullptr) return std::nullopt;
    return Worker{dctx, mine.subspan(context)};
  };
  const auto front_worker = worker(0);
  const auto back_worker = split ? worker(1) : std::nullopt;
  if (!front_worker || (split && !back_worker))
    return tl::make_unexpected(IoError::from_errno(ENOMEM));
  // What make_room() commits for the stored size, without the stored bytes at hand.
  const std::size_t fill = stored_size > *out_size / kExpectedRatio
                               ? *out_size
                               : static_cast<std::size_t>(stored_size) * kExpectedRatio;
  // A large output wholly committed up front is committed in two halves at once: this thread
  // commits the front before it starts, the reader the rest while the first bytes arrive.
  const std::size_t own = fill == *out_size && *out_size >= kShareCommitAtLeast
                              ? (*out_size / 2 + kHugePage - 1) & ~(kHugePage - 1)
                              : fill;
  if (auto room = out.reuse_for_overwrite(*out_size, own); !room)
    return tl::make_unexpected(std::move(room.error()));
  const std::size_t committed = own == fill ? SIZE_MAX : own;
  progress.begin(out.span(), committed);
  if (split) {
    if (auto done = decompress_in_two(*split, stored_size, read, *front_worker, *back_worker,
                                      out.span(), committed, progress)) {
      if (!*done) return tl::make_unexpected(std::move(done->error()));
      return **done ? Streamed::Done : refuse();
    }
  }
  auto produced = decompress_run(*front_worker, read, 0, stored_size,
                                 Target{out.span(), 0, committed, true}, progress);
  if (!produced) return tl::make_unexpected(std::move(produced.error()));
  if (!*produced) return refuse();
  out.set_size(**produced);
  return Streamed::Done;
}

tl::expected<std::optional<std::size_t>, IoError> decompress_zstd_stepwise(
    std::uint64_t stored_size, const ReadStored& read, std::span<std::byte> out, ByteBuffer& work,
    const std::function<bool(std::size_t, std::span<const std::byte>)>& step) {
  // About what a core's own cache holds beside the decoder's tables.
  constexpr std::size_t kStep = std::size_t{256} << 10;
  const std::optional<std::size_t> refused;
  const std::size_t context = (ZSTD_estimateDCtxSize() + 63) & ~std::size_t{63};
  if (auto room = work.reuse_for_overwrite(context + kStoredWindow, context + kStoredWindow); !room)
    return tl::make_unexpected(std::move(room.error()));
  ZSTD_DCtx* const dctx = ZSTD_initStaticDCtx(work.data(), context);
  if (dctx == nullptr) return tl::make_unexpected(IoError::from_errno(ENOMEM));
  const std::span<std::byte> window = work.span().subspan(context);
  // The window holds stored bytes [start, start + held).
  std::uint64_t in = 0, start = 0;
  std::size_t held = 0, produced = 0, handed = 0;
  while (in < stored_size) {
    if (ZSTD_isError(ZSTD_decompressBegin(dctx))) return refused;
    for (std::size_t need; (need = ZSTD_nextSrcSizeToDecompress(dctx)) != 0;) {
      if (need > stored_size - in || need > window.size()) return refused;
      if (in + need > start + held) {
        const auto kept = static_cast<std::size_t>(start + held - in);
        std::memmove(window.data(), window.data() + (in - start), kept);
        start = in;
        const auto more = static_cast<std::size_t>(
            std::min<std::uint64_t>(window.size() - kept, stored_size - (start + kept)));
        if (auto got = read(start + kept, std::span(window.data() + kept, more)); !got)
          return tl::make_unexpected(std::move(got.error()));
        held = kept + more;
      }
      const std::size_t made = ZSTD_decompressContinue(
          dctx, out.data() + produced, out.size() - produced, window.data() + (in - start), need);
      if (ZSTD_isError(made)) return refused;
      in += need;
      produced += made;
      if (produced - handed >= kStep) {
        if (!step(handed, out.subspan(handed, produced - handed))) return refused;
        handed = produced;
      }
    }
  }
  if (produced > handed && !step(handed, out.subspan(handed, produced - handed))) return refused;
  return produced;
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
