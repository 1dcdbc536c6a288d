#include "archive/zstd_frames.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include "quillmoor_testing/counters.h"
#include "quillmoor_testing/memory_refusal.h"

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

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class ZstdContentBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ZstdContentBound, JudgesTheBlocks) {
  EXPECT_EQ(zstd_content_bound(bytes_of(GetParam().frames)), GetParam().bound);
}

INSTANTIATE_TEST_SUITE_P(All, ZstdContentBound, ::testing::ValuesIn(kBoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::string compressed(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// `data` compressed with the given frame parameters (content size flag, checksum, window log).
std::string compressed_with(const std::string& data, bool content_size, bool checksum,
                            int window_log) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, content_size);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, checksum);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size()));
  return out;
}

// A block header: last flag, type (0 raw, 1 RLE, 2 compressed), size in 21 bits.
std::string block_header(bool last, unsigned type, std::uint32_t size) {
  const std::uint32_t v = (last ? 1u : 0u) | type << 1 | size << 3;
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF),
          static_cast<char>(v >> 16 & 0xFF)};
}

// What one-shot decompression into a buffer of exactly `capacity` bytes gives: the definition the
// reader's extraction must meet.
std::optional<std::string> exact_capacity(const std::string& frames, std::size_t capacity) {
  std::string out(capacity, '\0');
  const std::size_t n = ZSTD_decompress(out.data(), capacity, frames.data(), frames.size());
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

std::optional<std::string> ours(const std::string& frames, std::size_t capacity) {
  auto out = decompress_zstd(bytes_of(frames), capacity);
  if (!out) return "allocation failed: " + out.error().message();
  if (!*out) return std::nullopt;
  return std::string((*out)->as_chars());
}

// Reads of `frames` as the archive's would be, failing the test on any outside them.
ReadStored reads_of(const std::string& frames) {
  return [&frames](std::uint64_t pos, std::span<std::byte> out) -> tl::expected<void, IoError> {
    if (pos > frames.size() || out.size() > frames.size() - pos) {
      ADD_FAILURE() << "read of " << out.size() << " bytes at " << pos << " past " << frames.size();
      return tl::make_unexpected(IoError::unexpected_eof());
    }
    std::memcpy(out.data(), frames.data() + pos, out.size());
    return {};
  };
}

// The same, block by block with the output published, as the overlapped read does it: the one-shot
// decoder's word when it refuses. No reader holds the output.
std::optional<std::string> streamed(const std::string& frames, std::size_t capacity) {
  FillProgress progress;
  progress.let_go();
  ByteBuffer out;
  auto done = decompress_zstd_streamed(frames.size(), reads_of(frames), capacity, out, progress);
  if (!done) return "allocation failed: " + done.error().message();
  if (*done == Streamed::Refused) return ours(frames, capacity);
  return std::string(out.as_chars());
}

struct FrameCase {
  const char* name;
  std::string frames;
  std::size_t content;  // what the frames decode to; capacities around it are tried
};

const std::string kText = [] {
  std::string s;
  for (int i = 0; s.size() < 6000; ++i)
    s += "line " + std::to_string(i * 7) + " of the chat pose table\n";
  return s;
}();

const FrameCase kFrameCases[] = {
    {"ContentSizeDeclared", compressed_with(kText, true, false, 17), kText.size()},
    {"NoContentSize", compressed_with(kText, false, false, 17), kText.size()},
    {"Checksum", compressed_with(kText, true, true, 17), kText.size()},
    {"Window1KiB", compressed_with(kText, false, false, 10), kText.size()},
    {"RawBlocks",
     kWindow1KiB + block_header(false, 0, 5) + "hello" + block_header(true, 0, 3) + "abc", 8},
    {"RleBlocks",
     kWindow1KiB + block_header(false, 1, 700) + "a" + block_header(true, 1, 300) + "b", 1000},
    {"RawBlockBeyondWindowAndBlockLimit",
     kWindow1KiB + block_header(true, 0, 200 * 1024) + std::string(200 * 1024, 'r'), 200 * 1024},
    {"RleBlockBeyondWindowAndBlockLimit", kWindow1KiB + block_header(true, 1, 200 * 1024) + "x",
     200 * 1024},
    {"RawBlockBeyondA128KiBWindow",
     kMagic + "\x00\x38"s + block_header(true, 0, 300 * 1024) + std::string(300 * 1024, 'q'),
     300 * 1024},
    {"SeveralFrames", compressed_with(kText, false, false, 17) + kSize5 + kRaw5 + compressed(kText),
     2 * kText.size() + 5},
    {"SkippableFrames", kSkippable4 + compressed_with(kText, false, true, 17) + kSkippable4,
     kText.size()},
    {"TrailingBytes", compressed(kText) + "xyz", kText.size()},
    {"TrailingPartialMagic", compressed(kText) + kMagic, kText.size()},
    {"ContentSizeClaimsMoreThanTheBlocks", kSize4GiB + kRaw5, 5},
    {"ReservedBlockType", kSize5 + kReserved5, 5},
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class DecompressZstdLikeOneShot : public ::testing::TestWithParam<FrameCase> {};

// Same outcome as one-shot decompression into exactly the capacity, with room to spare, exactly
// enough, and one byte short.
TEST_P(DecompressZstdLikeOneShot, AtEveryCapacity) {
  const FrameCase& c = GetParam();
  for (const std::size_t capacity : {c.content - 1, c.content, c.content + 1, c.content + 4096}) {
    const auto expected = exact_capacity(c.frames, capacity);
    EXPECT_EQ(ours(c.frames, capacity), expected) << "capacity " << capacity;
    EXPECT_EQ(streamed(c.frames, capacity), expected) << "streamed, capacity " << capacity;
  }
}

INSTANTIATE_TEST_SUITE_P(All, DecompressZstdLikeOneShot, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecompressZstd, GivesTheContentWithinCapacity) {
  const std::string data(5000, 'z');
  EXPECT_EQ(ours(compressed(data), 1 << 20), data);
  EXPECT_EQ(ours(compressed(data), 4999), std::nullopt);
  EXPECT_EQ(ours("not zstd"s, 100), std::nullopt);
  EXPECT_EQ(ours("", 100), "");
}

// A frame damaged anywhere (blocks, headers, checksum) or cut anywhere: block by block the outcome
// is the one-shot decoder's, and so is every byte.
TEST(DecompressZstdStreamed, DamagedOrCutFramesLikeOneShot) {
  std::string text;
  for (int i = 0; text.size() < 600 * 1024; ++i) text += "entry " + std::to_string(i * 31) + "\n";
  const std::string frames = compressed_with(text, true, true, 17) + compressed(text);
  for (std::size_t at = 0; at < frames.size(); at += 1 + at / 3) {
    std::string damaged = frames;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    EXPECT_EQ(streamed(damaged, 2 * text.size()), exact_capacity(damaged, 2 * text.size()))
        << "damaged at " << at;
    const std::string cut = frames.substr(0, at);
    EXPECT_EQ(streamed(cut, 2 * text.size()), exact_capacity(cut, 2 * text.size()))
        << "cut at " << at;
  }
}

// Text as the table holds it, cut into distinct chunks: a chunk decoded into another's slot
// shows.
const std::string& long_text() {
  static const std::string text = [] {
    std::string s;
    for (std::uint64_t i = 0; s.size() < 14 * 1024 * 1024; ++i)
      s += "tok" + std::to_string(i * 7919 % 1000003) + "\tpose " + std::to_string(i) + "\n";
    return s;
  }();
  return text;
}

// An entry as the archive writer stores a large one: a frame per chunk of long_text().
struct Frames {
  std::string bytes;
  std::vector<std::size_t> starts;  // where each frame starts in `bytes`
  std::vector<std::size_t> ends;
  std::string content;
};

struct FrameOptions {
  bool content_size = true;
  bool skippable_between = false;
};

Frames frames_of(const std::vector<std::size_t>& chunks, FrameOptions options = {}) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, options.content_size);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  Frames f;
  for (const std::size_t chunk : chunks) {
    if (options.skippable_between && !f.starts.empty()) f.bytes += kSkippable4;
    const std::string data = long_text().substr(f.content.size(), chunk);
    std::string frame(ZSTD_compressBound(chunk), '\0');
    frame.resize(ZSTD_compress2(cctx.get(), frame.data(), frame.size(), data.data(), chunk));
    f.starts.push_back(f.bytes.size());
    f.bytes += frame;
    f.ends.push_back(f.bytes.size());
    f.content += data;
  }
  return f;
}

// Reads of `frames` that note the lowest stored position read from a thread other than the
// caller's: where a second thread started.
struct ThreadedReads {
  explicit ThreadedReads(const std::string& frames) : whole(reads_of(frames)) {}
  ReadStored reads() {
    return [this](std::uint64_t pos, std::span<std::byte> out) {
      if (std::this_thread::get_id() != caller) {
        const std::lock_guard lock(mutex);
        other_from = std::min(other_from.value_or(pos), pos);
      }
      return whole(pos, out);
    };
  }
  ReadStored whole;
  std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::optional<std::uint64_t> other_from;
};

constexpr std::size_t kMiB = 1024 * 1024;
// Off a multiple of the block size, so that the frame's block bound has room above its content.
constexpr std::size_t kChunk = 4 * kMiB + 12345;

struct SplitCase {
  const char* name;
  std::vector<std::size_t> chunks;  // what each frame decodes to
  FrameOptions options;
  unsigned threads;
  std::optional<std::size_t> back_from;  // the first frame the second thread decodes, if any
  bool refused = false;                  // the system gives no thread: all on the caller's
};

const SplitCase kSplitCases[] = {
    {"EqualFramesTieGoesToTheLargerFront", {kChunk, kChunk, kChunk}, {}, 2, 2},
    {"FrontTakesAtLeastHalf", {4 * kMiB, 4 * kMiB, 3 * kMiB}, {}, 2, 2},
    {"LargeFirstFrame", {5 * kMiB, kMiB, kMiB, kMiB}, {}, 2, 1},
    {"LargeLastFrame", {kMiB, kMiB, kMiB, 5 * kMiB}, {}, 2, 3},
    {"SkippableFramesBetween", {4 * kMiB, 4 * kMiB, 4 * kMiB}, {true, true}, 2, 2},
    {"SixtyFourFrames", std::vector<std::size_t>(64, 66000), {}, 2, 32},
    {"SixtyFiveFramesStayOnOneThread", std::vector<std::size_t>(65, 66000), {}, 2, std::nullopt},
    {"OneThreadAllowed", {4 * kMiB, 4 * kMiB, 4 * kMiB}, {}, 1, std::nullopt},
    {"NoDeclaredSizes", {4 * kMiB, 4 * kMiB, 4 * kMiB}, {false, false}, 2, std::nullopt},
    {"OneFrame", {12 * kMiB}, {}, 2, std::nullopt},
    {"SmallOutput", {kMiB, kMiB, kMiB}, {}, 2, std::nullopt},
    {"NoThreadToBeHad", {4 * kMiB, 4 * kMiB, 4 * kMiB}, {}, 2, std::nullopt, true},
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class DecompressZstdStreamedSplit : public ::testing::TestWithParam<SplitCase> {};

// The one-shot decoder's bytes, with the frames split at the first boundary at or past half
// when two threads are allowed and every frame declares its size.
TEST_P(DecompressZstdStreamedSplit, GivesTheOneShotBytes) {
  const SplitCase& c = GetParam();
  const Frames f = frames_of(c.chunks, c.options);
  std::optional<quillmoor::testing::ThreadRefusal> refusal;
  if (c.refused) refusal.emplace();
  ThreadedReads reads(f.bytes);
  FillProgress progress(c.threads);
  progress.let_go();
  ByteBuffer out;
  auto done =
      decompress_zstd_streamed(f.bytes.size(), reads.reads(), f.content.size(), out, progress);
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(*done, Streamed::Done);
  const auto one_shot = exact_capacity(f.bytes, f.content.size());
  ASSERT_TRUE(one_shot);
  EXPECT_TRUE(out.as_chars() == *one_shot);  // no diff of megabytes on failure
  if (c.back_from) {
    EXPECT_EQ(reads.other_from, f.starts[*c.back_from]);
  } else {
    EXPECT_EQ(reads.other_from, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(All, DecompressZstdStreamedSplit, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Stores `size` as frame `i`'s declared content size, in the field's own width.
void declare(Frames& f, std::size_t i, unsigned long long size) {
  ZSTD_frameHeader header;
  ASSERT_EQ(ZSTD_getFrameHeader(&header, f.bytes.data() + f.starts[i], f.ends[i] - f.starts[i]),
            0u);
  const auto descriptor = static_cast<unsigned char>(f.bytes[f.starts[i] + 4]);
  const std::size_t width = std::size_t{1} << (descriptor >> 6);  // 2, 4 or 8 bytes here
  ASSERT_GE(width, 2u);
  const unsigned long long stored = width == 2 ? size - 256 : size;  // 2 bytes hold size - 256
  for (std::size_t b = 0; b < width; ++b)
    f.bytes[f.starts[i] + header.headerSize - width + b] = static_cast<char>(stored >> (8 * b));
}

struct RefusalCase {
  const char* name;
  void (*damage)(Frames&);
  bool in_back;  // the second thread then surely reads: the front does not stop it first
};

// The split puts the last of the three frames at the back in each case.
const RefusalCase kRefusalCases[] = {
    {"FrontFrameChecksum", [](Frames& f) { f.bytes[f.ends[0] - 1] ^= 0x5A; }, false},
    {"BackFrameChecksum", [](Frames& f) { f.bytes[f.ends[2] - 1] ^= 0x5A; }, true},
    {"BackFrameDeclaresMore", [](Frames& f) { declare(f, 2, kChunk + 1000); }, true},
    {"BackFrameDeclaresLess", [](Frames& f) { declare(f, 2, kChunk - 1000); }, true},
    {"LastFrontFrameDeclaresLess", [](Frames& f) { declare(f, 1, kChunk - 1000); }, false},
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class DecompressZstdStreamedSplitRefuses : public ::testing::TestWithParam<RefusalCase> {};

// A frame the decoder refuses, or one whose output is not its declared size, refuses the whole
// fill as one thread does, with the back on its own thread and nothing written past the output.
TEST_P(DecompressZstdStreamedSplitRefuses, AsOneThreadDoes) {
  Frames f = frames_of({kChunk, kChunk, kChunk});
  GetParam().damage(f);
  ZSTD_frameHeader header;
  std::size_t declared = 0;
  for (const std::size_t start : f.starts) {
    ASSERT_EQ(ZSTD_getFrameHeader(&header, f.bytes.data() + start, f.bytes.size() - start), 0u);
    declared += header.frameContentSize;
  }
  constexpr std::size_t kSlack = 64 * 1024;
  for (const unsigned threads : {1u, 2u}) {
    ThreadedReads reads(f.bytes);
    FillProgress progress(threads);
    progress.let_go();
    // Room past the output that the fill keeps, to see that nothing lands there.
    ByteBuffer out = ByteBuffer::reusable();
    ASSERT_TRUE(out.reuse_for_overwrite(declared + kSlack, declared + kSlack));
    std::memset(out.data(), 0xA5, declared + kSlack);
    auto done = decompress_zstd_streamed(f.bytes.size(), reads.reads(), declared, out, progress);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, Streamed::Refused) << threads << " threads";
    EXPECT_TRUE(progress.abandoned());
    if (threads == 1 || GetParam().in_back) {
      EXPECT_EQ(reads.other_from.has_value(), threads == 2) << threads << " threads";
    }
    const std::string_view past(reinterpret_cast<const char*>(out.data()) + declared, kSlack);
    EXPECT_EQ(past.find_first_not_of('\xA5'), std::string_view::npos) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(All, DecompressZstdStreamedSplitRefuses,
                         ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed read on either thread is the error; when both fail, the front's, which one thread would
// have met first.
TEST(DecompressZstdStreamed, AFailedReadOnEitherThreadIsTheError) {
  const Frames f = frames_of({4 * kMiB, 4 * kMiB, 4 * kMiB});
  const ReadStored whole = reads_of(f.bytes);
  struct Failing {
    bool front, back;
    int error;
  };
  for (const Failing failing :
       {Failing{true, false, EIO}, Failing{false, true, EBADF}, Failing{true, true, EIO}}) {
    // The walk's reads are a header at a time and go through; the decoders' fail in their frames.
    const ReadStored reads = [&](std::uint64_t pos, std::span<std::byte> out) {
      const std::uint64_t end = pos + out.size();
      if (out.size() > 64 && failing.front && end > f.starts[1] && pos < f.ends[1])
        return tl::expected<void, IoError>(tl::unexpect, IoError::from_errno(EIO));
      if (out.size() > 64 && failing.back && end > f.starts[2])
        return tl::expected<void, IoError>(tl::unexpect, IoError::from_errno(EBADF));
      return whole(pos, out);
    };
    FillProgress progress(2);
    progress.let_go();
    ByteBuffer out;
    auto done = decompress_zstd_streamed(f.bytes.size(), reads, f.content.size(), out, progress);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), IoError::from_errno(failing.error).message());
  }
}

// Out of memory in the second thread's read reaches the caller as it would on one thread, never
// past the thread, where it would end the process.
TEST(DecompressZstdStreamed, WhatTheSecondThreadThrowsReachesTheCaller) {
  const Frames f = frames_of({4 * kMiB, 4 * kMiB, 4 * kMiB});
  const ReadStored whole = reads_of(f.bytes);
  const ReadStored reads = [&](std::uint64_t pos,
                               std::span<std::byte> out) -> tl::expected<void, IoError> {
    if (out.size() > 64 && pos + out.size() > f.starts[2]) throw std::bad_alloc();
    return whole(pos, out);
  };
  FillProgress progress(2);
  progress.let_go();
  ByteBuffer out;
  EXPECT_THROW(
      (void)decompress_zstd_streamed(f.bytes.size(), reads, f.content.size(), out, progress),
      std::bad_alloc);
}

// The reader sees the output grow and never ahead of what is written, the back of a split fill
// included.
// A large output is committed half by the filler and half by whichever side asks first: the
// reader while it waits (as the decoder does), or the filler itself when no reader asks.
class DecompressZstdStreamedPublishes
    : public ::testing::TestWithParam<std::tuple<bool, unsigned>> {};

TEST_P(DecompressZstdStreamedPublishes, TheOutputAsItGrows) {
  const bool reader_commits = std::get<0>(GetParam());
  const unsigned threads = std::get<1>(GetParam());
  const Frames f = frames_of({2 * kMiB, 2 * kMiB, kMiB});
  const std::string& text = f.content;
  FillProgress progress(threads);
  ByteBuffer out;
  std::string seen;
  std::thread reader([&] {
    const auto bytes = progress.bytes();
    if (reader_commits) {
      EXPECT_TRUE(progress.commit_rest());
    }
    for (std::size_t want = 1; progress.wait_for(want) && seen.size() < bytes.size();
         want = seen.size() + 1) {
      // wait_for() promised at least `want`; take the bytes it promised.
      seen.append(reinterpret_cast<const char*>(bytes.data()) + seen.size(), want - seen.size());
    }
    progress.let_go();
  });
  auto done =
      decompress_zstd_streamed(f.bytes.size(), reads_of(f.bytes), text.size(), out, progress);
  const bool complete = done && *done == Streamed::Done;
  progress.end(complete);
  reader.join();
  ASSERT_TRUE(complete);
  EXPECT_TRUE(out.as_chars() == text);
  EXPECT_TRUE(seen == text);
  EXPECT_FALSE(progress.abandoned());
  EXPECT_TRUE(progress.commit_rest());  // done once, and its outcome kept
}

INSTANTIATE_TEST_SUITE_P(All, DecompressZstdStreamedPublishes,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1u, 2u)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "ReaderCommits"
                                                                      : "FillerCommits") +
                                  (std::get<1>(info.param) == 2 ? "TwoThreads" : "OneThread");
                         });

// No memory to commit the output is an error, never a fault on a later touch: neither for a new
// buffer, whose front is committed as it is made, nor for the rest (FillProgress::commit_rest),
// which the second thread of a split fill needs first here.
TEST(DecompressZstdStreamed, NoMemoryToCommitIsAnError) {
  const Frames f = frames_of({2 * kMiB, 2 * kMiB, kMiB});
  for (const unsigned threads : {1u, 2u}) {
    for (const bool room_kept : {false, true}) {
      // A buffer with room already keeps it: what is refused is then only the commit of the rest.
      ByteBuffer out;
      if (room_kept) {
        auto room = ByteBuffer::for_overwrite(f.content.size(), 0);
        ASSERT_TRUE(room);
        out = std::move(*room);
      }
      const quillmoor::testing::MemoryRefusal refusal(
          quillmoor::testing::MemoryRefusal::What::Commit);
      FillProgress progress(threads);
      progress.let_go();
      auto done = decompress_zstd_streamed(f.bytes.size(), reads_of(f.bytes), f.content.size(), out,
                                           progress);
      ASSERT_FALSE(done) << threads << " threads, room kept " << room_kept;
      EXPECT_EQ(done.error().message(), IoError::from_errno(ENOMEM).message());
    }
  }
}

// A failed read is the error, not a refusal that would send the bytes to the one-shot decoder.
TEST(DecompressZstdStreamed, AFailedReadIsTheError) {
  std::string text;
  for (std::uint64_t i = 0; text.size() < 4 * 1024 * 1024; ++i)
    text += std::to_string(i * 104729) + ";";
  const std::string frames = compressed(text);
  const ReadStored whole = reads_of(frames);
  const ReadStored failing = [&](std::uint64_t pos, std::span<std::byte> out) {
    if (pos + out.size() > frames.size() / 2)
      return tl::expected<void, IoError>(tl::unexpect, IoError::from_errno(EIO));
    return whole(pos, out);
  };
  FillProgress progress;
  progress.let_go();
  ByteBuffer out;
  auto done = decompress_zstd_streamed(frames.size(), failing, text.size(), out, progress);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), IoError::from_errno(EIO).message());
}

}  // namespace
}  // namespace quillmoor::dat
