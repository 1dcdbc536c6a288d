#include "archive/zstd_frames.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <zstd.h>

namespace quillmoor::dat {
namespace {

using namespace std::string_literals;  // frames hold zero bytes

std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Frame pieces. A frame header is the magic, a descriptor byte, then a window byte or a content
// size; a block header is 3 bytes: last flag, type (0 raw, 1 RLE, 2 compressed, 3 reserved), size.
const std::string kMagic = "\x28\xB5\x2F\xFD"s;
const std::string kSize5 = kMagic + "\x20\x05"s;  // single segment, content size 5
const std::string kSize3 = kMagic + "\x20\x03"s;  // single segment, content size 3
const std::string kSize4GiB = kMagic + "\xE0\x00\x00\x00\x00\x01\x00\x00\x00"s;  // 8-byte size
const std::string kWindow1KiB = kMagic + "\x00\x00"s;  // no content size, 1 KiB window
const std::string kChecked5 = kMagic + "\x24\x05"s;    // content size 5 and a checksum
const std::string kRaw5 = "\x29\x00\x00hello"s;        // last, raw, 5 bytes
const std::string kRle1000 =
    "\x43\x1F\x00"
    "a"s;                                                  // last, RLE, 1000 bytes
const std::string kCompressed2 = "\x15\x00\x00\x01\x02"s;  // last, compressed, 2 bytes stored
const std::string kReserved5 = "\x2F\x00\x00hello"s;       // last, reserved type
const std::string kSkippable4 =
    "\x50\x2A\x4D\x18\x04\x00\x00\x00"
    "skip"s;

struct BoundCase {
  const char* name;
  std::string frames;
  std::optional<unsigned long long> bound;
};

const BoundCase kBoundCases[] = {
    {"NoFrames", "", 0},
    {"RawBlock", kSize5 + kRaw5, 5},
    {"HostileContentSizeIsCappedByTheBlocks", kSize4GiB + kRaw5, 5},
    {"ContentSizeCapsTheBlocks", kSize3 + kRaw5, 3},
    {"RleBlockYieldsItsStatedSize", kWindow1KiB + kRle1000, 1000},
    {"CompressedBlockCountsTheBlockSizeLimit", kWindow1KiB + kCompressed2, 1024},
    {"SkippableFrameYieldsNothing", kSkippable4 + kSize5 + kRaw5, 5},
    {"FramesAddUp", kSize5 + kRaw5 + kWindow1KiB + kRle1000, 1005},
    {"ChecksumIsSkipped", kChecked5 + kRaw5 + "csum", 5},
    {"ChecksumMissing", kChecked5 + kRaw5, std::nullopt},
    {"ReservedBlockType", kSize5 + kReserved5, std::nullopt},
    {"CutInsideABlock", kSize5 + kRaw5.substr(0, 6), std::nullopt},
    {"CutInsideABlockHeader", kSize5 + kRaw5.substr(0, 2), std::nullopt},
    {"SkippableLengthPastTheEnd", kSkippable4.substr(0, 10), std::nullopt},
    {"NotAFrame", "garbage!", std::nullopt},
    {"ShortTail", kSize5 + kRaw5 + "\x28\xB5", std::nullopt},
};

class ZstdContentBound : public testing::TestWithParam<BoundCase> {};

TEST_P(ZstdContentBound, JudgesTheBlocks) {
  EXPECT_EQ(zstd_content_bound(bytes_of(GetParam().frames)), GetParam().bound);
}

INSTANTIATE_TEST_SUITE_P(All, ZstdContentBound, testing::ValuesIn(kBoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::string compressed(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

TEST(DecompressZstd, GivesTheContentWithinCapacity) {
  const std::string data(5000, 'z');
  const auto out = decompress_zstd(bytes_of(compressed(data)), 1 << 20);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->as_chars(), data);
  EXPECT_FALSE(decompress_zstd(bytes_of(compressed(data)), 4999));
  EXPECT_FALSE(decompress_zstd(bytes_of("not zstd"s), 100));
  const auto none = decompress_zstd({}, 100);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace quillmoor::dat
