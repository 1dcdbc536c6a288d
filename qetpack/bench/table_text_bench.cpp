// The table text conversions on the catalog benchmark's full-size table (65,535 tokens and poses)
// against zstd decompression of the same frame, the floor any decode-table run pays first.
// Usage: table_text_bench [BENCHMARK OPTIONS] WORKLOAD_DIR   (bench/make_workload writes the dir)
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "formats/pose_table_source.h"
#include "formats/table_text.h"

namespace {

// Both strings are filled by main before any benchmark runs and are only read afterwards, so each
// benchmark starts from the same data.
std::string g_frame;  // table.zst of the workload
std::string g_table;  // its content

std::span<const std::byte> table_span() {
  return std::as_bytes(std::span(g_table.data(), g_table.size()));
}

void BM_ZstdDecompressFrame(benchmark::State& state) {
  // The output buffer is allocated once, outside the timed loop, so only the decompression is
  // measured.
  std::string out(g_table.size(), '\0');
  for (auto _ : state) {
    const std::size_t n = ZSTD_decompress(out.data(), out.size(), g_frame.data(), g_frame.size());
    // ZSTD_decompress reports failure through its return value, an error code that can't equal the
    // table size, so this one comparison catches both errors and short output.
    if (n != g_table.size()) {
      state.SkipWithError("decompression failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Throughput counts table bytes, not frame or text bytes. The other benchmarks do the same,
  // which makes their rates directly comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_table.size()));
}
BENCHMARK(BM_ZstdDecompressFrame)->Unit(benchmark::kMillisecond);

void BM_TableToTsv(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    auto tsv = qetpack::table_to_tsv(table_span());
    if (!tsv) {
      state.SkipWithError("table_to_tsv failed");
      break;
    }
    // The text dies with each iteration, so its size is kept here for the counter set after the
    // loop.
    size = tsv->size();
    benchmark::DoNotOptimize(tsv->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_table.size()));
  state.counters["text_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_TableToTsv)->Unit(benchmark::kMillisecond);

void BM_TableToJson(benchmark::State& state) {
  for (auto _ : state) {
    auto json = qetpack::table_to_json(table_span());
    if (!json) {
      state.SkipWithError("table_to_json failed");
      break;
    }
    benchmark::DoNotOptimize(json->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_table.size()));
}
BENCHMARK(BM_TableToJson)->Unit(benchmark::kMillisecond);

// The way back, what encode-table does with the text.
void BM_TsvToTable(benchmark::State& state) {
  // The text is made once before timing starts, so the loop measures only the way back.
  const auto tsv = qetpack::table_to_tsv(table_span());
  if (!tsv) {
    state.SkipWithError("table_to_tsv failed");
    return;
  }
  for (auto _ : state) {
    qetpack::PoseTableSourceBuilder builder;
    auto added = builder.add_file("table.tsv", *tsv);
    // A failure in add_file is passed on in the same expected type, so the check below covers both
    // steps and dereferences the table only when it exists.
    auto table =
        added ? qetpack::encode_pose_table(builder.source()) : tl::make_unexpected(added.error());
    if (!table || *table != g_table) {
      state.SkipWithError("the text did not encode back to the table");
      break;
    }
    benchmark::DoNotOptimize(table->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_table.size()));
}
BENCHMARK(BM_TsvToTable)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Initialize removes the options it recognises from argv and lowers argc, so it must run before
  // the count is checked. What remains is the program name and WORKLOAD_DIR.
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(
        stderr,
        "usage: table_text_bench [BENCHMARK OPTIONS] WORKLOAD_DIR (made by bench/make_workload)\n");
    return 2;
  }
  std::ifstream in(std::string(argv[1]) + "/table.zst", std::ios::binary);
  g_frame.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The size comes from the frame header. The two sentinel values are huge numbers and must be
  // ruled out before the resize below.
  const unsigned long long size = ZSTD_getFrameContentSize(g_frame.data(), g_frame.size());
  if (!in || g_frame.empty() || size == ZSTD_CONTENTSIZE_ERROR ||
      size == ZSTD_CONTENTSIZE_UNKNOWN) {
    std::fprintf(stderr, "table_text_bench: cannot read a zstd frame from %s/table.zst\n", argv[1]);
    return 1;
  }
  g_table.resize(size);
  if (ZSTD_decompress(g_table.data(), g_table.size(), g_frame.data(), g_frame.size()) != size) {
    std::fprintf(stderr, "table_text_bench: %s/table.zst does not decompress\n", argv[1]);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
