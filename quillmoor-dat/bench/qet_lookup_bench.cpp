// Lookup over a million-entry archive, and extraction of a 10 MB compressed entry against libzstd's
// own one-shot decompression of the same frame.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zstd.h>

#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/temp_dir.h"

namespace {

using quillmoor::dat::QetReader;
using quillmoor::dat::QetWriter;
using quillmoor::dat::ResourceKey;

constexpr std::uint32_t kEntries = 1'000'000;
constexpr std::size_t kBigSize = 10 * 1024 * 1024;
// An entry's label is its id modulo 4. The fixture and random_keys() both apply that rule and must
// stay in step, or lookups would miss.
const char* const kLabels[] = {"eor/portal", "eor/ui", "soul/emote", "world/terrain"};

// Text-like content: words, numbers and punctuation from a small vocabulary, as client data tends
// to be.
std::string realistic_text(std::size_t size) {
  static const char* const kWords[] = {
      "wave",   "bow",    "cheer", "dance",  "laugh",   "salute", "point",    "shrug", "the",
      "and",    "you",    "your",  "target", "waves",   "at",     "bows",     "to",    "cheers",
      "for",    "player", "emote", "chat",   "pose",    "soul",   "portal",   "quest", "guild",
      "friend", "with",   "a",     "grin",   "happily", "sadly",  "politely", "loudly"};
  std::mt19937 rng(7);
  std::string out;
  // The last append starts below size and adds at most 13 bytes, an 8-letter word, 4 digits and a
  // space, so 32 spare bytes avoid any regrowth.
  out.reserve(size + 32);
  while (out.size() < size) {
    out += kWords[rng() % std::size(kWords)];
    // Of 16 equally likely values, one ends a sentence, one adds a number of up to four digits and
    // the rest add a space.
    const unsigned r = rng() % 16;
    if (r == 0)
      out += ".\n";
    else if (r == 1)
      out += std::to_string(rng() % 10000) + " ";
    else
      out += ' ';
  }
  out.resize(size);
  return out;
}

// Archive and inputs shared by the benchmarks here. Members are destroyed in reverse order, so the
// reader goes before the directory that holds its file.
struct Fixture {
  quillmoor::testing::TempDir dir;
  std::string path;
  std::unique_ptr<QetReader> reader;
  std::string big_frame;  // the same frame the archive stores for the big entry

  Fixture() {
    path = dir.file("bench.qet");

    QetWriter w;
    std::mt19937 rng(42);
    for (std::uint32_t i = 0; i < kEntries; ++i) {
      // Each small entry is 16 to 63 bytes of one repeated letter.
      std::string data(16 + rng() % 48, static_cast<char>('a' + i % 26));
      w.add(kLabels[i % std::size(kLabels)], i, data);
    }
    const std::string big = realistic_text(kBigSize);
    w.add("big", 1, big, {.compress = true, .level = 3});
    // There is no benchmark state to report to during setup, so a failure ends the process.
    if (!w.write_file(path)) std::abort();

    big_frame.resize(ZSTD_compressBound(big.size()));
    // Compression runs first, into the worst-case buffer, and its result then shrinks the string
    // to the frame. Level 3 must match the level given to the writer above for the two frames to
    // be the same.
    big_frame.resize(ZSTD_compress(big_frame.data(), big_frame.size(), big.data(), big.size(), 3));

    auto opened = QetReader::open(path);
    if (!opened) std::abort();
    reader = std::make_unique<QetReader>(std::move(*opened));
  }
};

// Built on the first call and then reused. The benchmarks call it before their timing loops, so
// the million-entry setup is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Keys are drawn ahead of time to keep random number generation out of the timed loops. Every id
// is below kEntries and so exists; id 7, for example, gives 7 % 4 = 3 and the label world/terrain.
std::vector<ResourceKey> random_keys() {
  std::mt19937 rng(99);
  std::vector<ResourceKey> keys(4096);
  for (ResourceKey& k : keys) {
    const std::uint32_t id = rng() % kEntries;
    k = ResourceKey{kLabels[id % std::size(kLabels)], id};
  }
  return keys;
}

void BM_GetMetadataByKey(benchmark::State& state) {
  const QetReader& reader = *fixture().reader;
  const auto keys = random_keys();
  std::size_t i = 0;
  for (auto _ : state) {
    // The index wraps after 4096 lookups, so longer runs repeat the same keys in the same order.
    auto meta = reader.get_metadata_by_key(keys[i++ % keys.size()]);
    if (!meta) state.SkipWithError("missing entry");
    benchmark::DoNotOptimize(meta);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetMetadataByKey);

void BM_GetFileByKey(benchmark::State& state) {
  const QetReader& reader = *fixture().reader;
  const auto keys = random_keys();
  std::size_t i = 0;
  for (auto _ : state) {
    auto bytes = reader.get_file_by_key(keys[i++ % keys.size()]);
    if (!bytes) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetFileByKey);

// Lookup, one read of the stored frame, and decompression into a fresh buffer.
void BM_Extract10MB(benchmark::State& state) {
  const QetReader& reader = *fixture().reader;
  for (auto _ : state) {
    // The label big is not in kLabels, so this key does not clash with the small entry that also
    // has id 1.
    auto bytes = reader.get_file_by_key({"big", 1});
    if (!bytes || bytes->size() != kBigSize) state.SkipWithError("extraction failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigSize));
}
BENCHMARK(BM_Extract10MB)->Unit(benchmark::kMillisecond);

// The floor: the frame already in memory, one context and one output buffer made ahead of time.
void BM_ZstdOneShot10MB(benchmark::State& state) {
  const std::string& frame = fixture().big_frame;
  // The deleter frees the context on return, and reusing one context keeps its creation out of the
  // loop.
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  auto out = std::make_unique_for_overwrite<char[]>(kBigSize);
  for (auto _ : state) {
    const std::size_t n =
        ZSTD_decompressDCtx(dctx.get(), out.get(), kBigSize, frame.data(), frame.size());
    if (n != kBigSize) state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigSize));
  // Original size over compressed size, so a larger figure means better compression.
  state.counters["ratio"] = static_cast<double>(kBigSize) / static_cast<double>(frame.size());
}
BENCHMARK(BM_ZstdOneShot10MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
