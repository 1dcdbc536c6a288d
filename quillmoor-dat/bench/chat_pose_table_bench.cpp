// Decoding a full-size chat pose table against zstd decompression of the same bytes: the table must
// decode in at most 1.5x the time that decompressing it takes.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <unordered_set>

#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_testing/must.h"

namespace quillmoor::dat {
namespace {

// Sets the number of tokens and also of poses; the decode benchmark checks both counts against it.
constexpr std::size_t kEntries = 65535;

constexpr const char* kWords[] = {
    "you",     "wave",  "at",     "everyone", "happily", "bow",    "deeply", "to",
    "the",     "crowd", "laugh",  "out",      "loud",    "cheer",  "for",    "your",
    "friend",  "shrug", "and",    "smile",    "dance",   "with",   "joy",    "salute",
    "proudly", "point", "nearby", "target",   "sigh",    "sadly",  "clap",   "hands",
    "quietly", "nod",   "slowly", "frown",    "kneel",   "before", "sit",    "down",
};
// Windows-1252 high bytes that real client text carries: curly quotes, dashes, accented letters.
constexpr unsigned char kHighBytes[] = {0x92, 0x93, 0x94, 0x96, 0x97, 0x85,
                                        0xE9, 0xE8, 0xFC, 0xF1, 0xC9};

// Random text source with one generator behind every method, so adding, removing or reordering
// calls changes all the text made afterwards.
class TextMaker {
 public:
  explicit TextMaker(std::uint64_t seed) : rng_(seed) {}

  // Returns 0 to n - 1; n must not be zero, since it is the divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  std::string token() {
    const std::size_t len = 3 + below(10);  // 3..12 bytes
    std::string t;
    for (std::size_t i = 0; i < len; ++i) t.push_back(static_cast<char>('a' + below(26)));
    return t;
  }

  // Sentences of 20..120 bytes: ASCII mostly, 1 in 10 with a windows-1252 byte, 1 in 100 UTF-8
  // behind a mark, 1 in 200 UTF-16.
  std::string emote() {
    const std::size_t len = 20 + below(101);
    std::string s;
    while (s.size() < len) {
      if (!s.empty()) s.push_back(' ');
      s += kWords[below(std::size(kWords))];
    }
    // The loop stops at len or beyond, so this only trims, often in the middle of a word.
    s.resize(len);
    // One draw from 0 to 199 picks the form: 0 to 19 is 1 in 10, 20 and 21 are 1 in 100, and 22
    // alone is 1 in 200.
    const std::size_t kind = below(200);
    if (kind < 20) {
      s[below(len)] = static_cast<char>(kHighBytes[below(std::size(kHighBytes))]);
    } else if (kind < 22) {
      // Two bytes replace two, so the length holds until encoding. The bound len - 2 keeps the
      // pair inside: for len 20 the last start is 17, which fills bytes 17 and 18.
      s.replace(below(len - 2), 2, "\xC3\xA9");
      s = encode_client_text(s);
    } else if (kind == 22) {
      std::string u16 = "\xFF\xFE";
      // Half the characters at two bytes each keep the size near len: 50 gives 25 characters and
      // 52 bytes with the mark. Adding a zero byte is enough because the text is still plain ASCII
      // here.
      for (char c : s.substr(0, len / 2)) {
        u16.push_back(c);
        u16.push_back('\0');
      }
      s = u16;
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// Built once, on the first call, and shared by both benchmarks so that they measure the same
// bytes.
const std::string& table_bytes() {
  static const std::string bytes = [] {
    TextMaker maker(0x5EED);
    std::unordered_set<std::string> tokens, poses;
    std::vector<std::string> pose_names;
    while (pose_names.size() < kEntries) {
      std::string p = maker.token();
      p[0] =
          static_cast<char>(p[0] - 'a' + 'A');  // pose names read like "Wave", tokens like "wave"
      // insert reports false for a name already drawn, so the loop runs until there are kEntries
      // distinct names.
      if (poses.insert(p).second) pose_names.push_back(p);
    }
    ChatPoseTableWriter writer;
    writer.set_id(0x0E000007);
    while (tokens.size() < kEntries) {
      std::string t = maker.token();
      // A pose is drawn only for a new token, and draws may repeat, so some poses serve several
      // tokens and others none.
      if (tokens.insert(t).second) writer.add_token(t, pose_names[maker.below(kEntries)]);
    }
    for (const std::string& p : pose_names) writer.add_pose(p, maker.emote(), maker.emote());
    return quillmoor::testing::must(writer.build());
  }();
  return bytes;
}

void BM_DecodeChatPoseTable(benchmark::State& state) {
  const std::string& bytes = table_bytes();
  const auto span = std::as_bytes(std::span(bytes.data(), bytes.size()));
  for (auto _ : state) {
    state.PauseTiming();  // the decoder takes its input by value; making that copy is not decoding
    auto input = ByteBuffer::copy_of(span);
    state.ResumeTiming();
    if (!input) {
      state.SkipWithError("no memory for the input");
      break;
    }
    auto table = decode_chat_pose_table(std::move(*input));
    // Checking both counts keeps a table with missing entries from being timed as a success.
    if (!table || table->token_count() != kEntries || table->pose_count() != kEntries) {
      state.SkipWithError("table did not decode");
      break;
    }
    benchmark::DoNotOptimize(table);
  }
  // Counts the uncompressed table size, as the zstd benchmark does, so the two throughput figures
  // compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeChatPoseTable)->Unit(benchmark::kMillisecond);

void BM_ZstdDecompressTable(benchmark::State& state) {
  const std::string& bytes = table_bytes();
  std::string compressed(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t csize =
      ZSTD_compress(compressed.data(), compressed.size(), bytes.data(), bytes.size(), 3);
  if (ZSTD_isError(csize)) {
    state.SkipWithError("compression failed");
    return;
  }
  // ZSTD_decompress needs the exact frame size, so the unused part of the worst-case buffer is cut
  // off.
  compressed.resize(csize);
  auto out = std::make_unique_for_overwrite<char[]>(bytes.size());
  for (auto _ : state) {
    const std::size_t n =
        ZSTD_decompress(out.get(), bytes.size(), compressed.data(), compressed.size());
    // zstd returns errors as very large sizes, so this one comparison catches both a failure and a
    // short result.
    if (n != bytes.size()) {
      state.SkipWithError("decompression failed");
      break;
    }
    benchmark::DoNotOptimize(out.get());
    // Makes the compiler treat the output as read, so the writes to it cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["compressed_bytes"] = static_cast<double>(csize);
}
BENCHMARK(BM_ZstdDecompressTable)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmoor::dat

BENCHMARK_MAIN();
