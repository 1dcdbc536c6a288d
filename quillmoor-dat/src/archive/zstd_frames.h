// Zstandard frames as stored in an archive entry: a bound on what they decompress to, judged from
// their block headers, and one-shot decompression under that bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "quillmoor_dat/byte_buffer.h"
#include "quillmoor_dat/fill_progress.h"
#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

// What the frames of `src` can decompress to at most: a raw or RLE block yields its stated size
// (which the one-shot decoder accepts beyond the window and the 128 KiB block limit), a compressed
// block at most the frame's block size limit, a skippable frame nothing. A frame header's content
// size is only a claim, so a few hostile bytes can declare gigabytes; the blocks cannot. Nothing
// when the frames do not parse as standard frames: the library then judges them.
std::optional<unsigned long long> zstd_content_bound(std::span<const std::byte> src);

// Decompresses all of `stored` into at most `capacity` bytes, with the outcome of one-shot
// decompression into exactly `capacity` bytes: the bytes, or nothing when the library refuses the
// frames. The buffer is never larger than the frames can fill, whatever `capacity` says, and its
// memory is committed as output arrives. The error: no memory for the buffer or the context.
[[nodiscard]] tl::expected<std::optional<ByteBuffer>, IoError> decompress_zstd(
    std::span<const std::byte> stored, std::size_t capacity);

// decompress_zstd() into `out`, whose room is kept when it is enough: false when the library
// refuses the frames.
[[nodiscard]] tl::expected<bool, IoError> decompress_zstd_into(std::span<const std::byte> stored,
                                                               std::size_t capacity,
                                                               ByteBuffer& out);
// What decompress_zstd_streamed() did.
enum class Streamed { Done, Refused };

// Reads stored bytes [pos, pos + out.size()), within the stored size.
using ReadStored =
    std::function<tl::expected<void, IoError>(std::uint64_t pos, std::span<std::byte> out)>;

// decompress_zstd_into() of `stored_size` bytes read through `read` a window at a time, block by
// block, the output published to `progress` (begin(), then filled()) as it is written, for a
// reader on another thread; the caller ends the progress. Only a window of the stored bytes is
// ever held. Refused: the frames' sizes do not walk, or the streaming decoder refused a block; the
// one-shot decoder may still accept them (it is more lenient with raw blocks and knows legacy
// frames), or it makes the refusal final. The progress is then abandoned, and all the stored bytes
// are to be read for decompress_zstd_into(). The error: `read`'s, or no memory.
// When the progress allows two threads and the output is large, frames that all declare their
// sizes are split between this thread and a second one, which calls `read` at the same time: the
// bytes past the split are published only once both are done. The outcome is the same.
[[nodiscard]] tl::expected<Streamed, IoError> decompress_zstd_streamed(std::uint64_t stored_size,
                                                                       const ReadStored& read,
                                                                       std::size_t capacity,
                                                                       ByteBuffer& out,
                                                                       FillProgress& progress);

// Frames of `stored_size` bytes read through `read` a window at a time, decompressed block by block
// into `out`; `step(at, bytes)` is given the output a few blocks at a time, just after they are
// made, while they are still in the cache. `work` holds the context and the window, its room kept
// from call to call. The bytes made (all handed on), or nothing when the streaming decoder refuses
// the frames, they would overflow `out`, or `step` returned false. The error: `read`'s, or no
// memory.
[[nodiscard]] tl::expected<std::optional<std::size_t>, IoError> decompress_zstd_stepwise(
    std::uint64_t stored_size, const ReadStored& read, std::span<std::byte> out, ByteBuffer& work,
    const std::function<bool(std::size_t at, std::span<const std::byte> bytes)>& step);

// One standard frame of stored bytes, with the skippable frames after it: each decompresses on its
// own, to the content size its header declares or not at all.
struct ZstdFrame {
  std::uint64_t stored_at;
  std::uint64_t stored_size;
  unsigned long long declared;
};
// The frames of `stored_size` bytes read through `read` (headers and block headers only), when
// they walk, each declares its size and there are at most `max_frames`; nothing otherwise, and the
// whole is then decompressed as one. The error: `read`'s.
[[nodiscard]] tl::expected<std::optional<std::vector<ZstdFrame>>, IoError> zstd_frames(
    std::uint64_t stored_size, const ReadStored& read, std::size_t max_frames);

}  // namespace quillmoor::dat
