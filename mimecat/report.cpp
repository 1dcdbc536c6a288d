#include "report.h"

#include <algorithm>

#include <fmt/format.h>

#include "chunk_relay.h"
#include "quillmoor_dat/cores.h"

namespace mimecat {
namespace {

using quillmoor::content::ChainError;
using quillmoor::content::SoulEmoteCatalog;
using quillmoor::content::SoulEmoteResolution;

constexpr std::string_view kMissing = "<missing>";

// A long listing is made a chunk of rows at a time on two threads. A chunk's rows fill about
// 100 KB, well inside a sink; below eight chunks the second thread's start and the handovers
// cost about what it saves.
constexpr std::size_t kRowsPerChunk = 1024;
constexpr std::size_t kTwoThreadsFrom = 8 * kRowsPerChunk;
constexpr std::size_t kSinkSize = 256 * 1024;

void write_listing(const SoulEmoteCatalog& catalog, std::uint64_t limit, OutputWriter& out) {
  const std::uint64_t token_count = catalog.token_count();
  out.write("loaded ");
  out.write_decimal(token_count);
  out.write(" soul emote tokens and ");
  out.write_decimal(catalog.pose_count());
  out.write(" poses\n");

  // Rows past the limit are never visited; the note counts them from the size alone.
  const auto rows = static_cast<std::size_t>(std::min(limit, token_count));
  const auto write_rows = [&catalog](std::size_t first, std::size_t count, OutputWriter& sink) {
    catalog.for_each_row(first, count, [&sink](const SoulEmoteResolution& row) {
      sink.write_all(
          {row.token, " => ", row.pose, " => ", row.other_emote.value_or(kMissing), "\n"});
      return !sink.failed();
    });
    return !sink.failed();
  };
  if (rows >= kTwoThreadsFrom && quillmoor::dat::available_cores() >= 2) {
    const std::size_t chunks = (rows + kRowsPerChunk - 1) / kRowsPerChunk;
    write_chunks_in_order(out, chunks, kSinkSize, [&](std::size_t chunk, OutputWriter& sink) {
      const std::size_t first = chunk * kRowsPerChunk;
      return write_rows(first, std::min(kRowsPerChunk, rows - first), sink);
    });
  } else {
    write_rows(0, rows, out);
  }
  if (token_count > limit) {
    out.write("... truncated ");
    out.write_decimal(token_count - limit);
    out.write(" additional tokens; rerun with --limit to see more\n");
  }
}

}  // namespace

tl::expected<void, ChainError> write_catalog_report(const SoulEmoteCatalog& catalog,
                                                    std::optional<std::string_view> token,
                                                    std::uint64_t limit, OutputWriter& out) {
  if (!token) {
    write_listing(catalog, limit, out);
    return {};
  }
  const auto resolution = catalog.resolve(*token);
  if (!resolution) {
    return tl::make_unexpected(ChainError(fmt::format("unknown soul emote token: {}", *token)));
  }
  out.write("token: ");
  out.write(resolution->token);
  out.write("\npose: ");
  out.write(resolution->pose);
  out.write("\nmy_emote: ");
  out.write(resolution->my_emote.value_or(kMissing));
  out.write("\nother_emote: ");
  out.write(resolution->other_emote.value_or(kMissing));
  out.write("\n");
  return {};
}

tl::expected<void, ChainError> print_catalog_report(
    const quillmoor::content::ContentRepository& repository, std::optional<std::string_view> token,
    std::uint64_t limit, OutputWriter& out) {
  const std::size_t listed =
      token ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX));
  auto catalog = repository.read_soul_emote_catalog({.listed_rows = listed});
  if (!catalog) return tl::make_unexpected(std::move(catalog.error()));
  return write_catalog_report(*catalog, token, limit, out);
}

}  // namespace mimecat
