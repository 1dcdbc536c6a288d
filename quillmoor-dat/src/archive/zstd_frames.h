// Zstandard frames as stored in an archive entry: a bound on what they decompress to, judged from
// their block headers, and one-shot decompression under that bound.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "quillmoor_dat/byte_buffer.h"

namespace quillmoor::dat {

// What the frames of `src` can decompress to at most: a raw or RLE block yields its stated size, a
// compressed block at most the frame's block size limit, a skippable frame nothing. A frame
// header's content size is only a claim, so a few hostile bytes can declare gigabytes; the blocks
// cannot. Nothing when the frames do not parse as standard frames: the library then judges them.
std::optional<unsigned long long> zstd_content_bound(std::span<const std::byte> src);

// Decompresses all of `stored` into at most `capacity` bytes; nothing on any failure. The buffer is
// never larger than the frames can fill, whatever `capacity` says.
std::optional<ByteBuffer> decompress_zstd(std::span<const std::byte> stored, std::size_t capacity);

}  // namespace quillmoor::dat
