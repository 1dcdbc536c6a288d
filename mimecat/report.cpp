#include "report.h"

#include <algorithm>

#include <fmt/format.h>

#include "ordered_chunks.h"
#include "quillmoor_dat/cores.h"
#include "quillmoor_dat/pipe_output.h"

namespace mimecat {
namespace {

using quillmoor::content::ChainError;
using quillmoor::content::SoulEmoteCatalog;
using quillmoor::content::SoulEmoteResolution;

constexpr std::string_view kMissing = "<missing>";

// Rows per chunk of a listing made on two threads: a chunk of typical rows fits a writer's buffer,
// so neither thread waits for its turn before its chunk is made.
constexpr std::size_t kChunkRows = 256;
// Below this many rows a second thread costs more than it saves.
constexpr std::size_t kRowsForTwoThreads = 4096;
// Room in a pipe for a listing's writes to pile up while its reader waits for a core, which the two
// threads making rows keep busy, rather than holding up the thread whose turn it is.
constexpr std::size_t kPipeBuffer = 1024 * 1024;

void write_rows(const SoulEmoteCatalog& catalog, std::size_t first, std::size_t count,
                OutputWriter& out) {
  catalog.for_each_row(first, count, [&out](const SoulEmoteResolution& row) {
    out.write_all({row.token, " => ", row.pose, " => ", row.other_emote.value_or(kMissing), "\n"});
    return !out.failed();
  });
}

void write_listing(const SoulEmoteCatalog& catalog, std::uint64_t limit, OutputWriter& out) {
  const std::uint64_t token_count = catalog.token_count();
  out.write("loaded ");
  out.write_decimal(token_count);
  out.write(" soul emote tokens and ");
  out.write_decimal(catalog.pose_count());
  out.write(" poses\n");

  // Rows past the limit are never visited; the note counts them from the size alone.
  const auto rows = static_cast<std::size_t>(std::min(limit, token_count));
  if (rows < kRowsForTwoThreads) {
    write_rows(catalog, 0, rows, out);
  } else {
    (void)quillmoor::dat::widen_pipe(out.fd(), kPipeBuffer);
    write_chunks_in_order(out, (rows + kChunkRows - 1) / kChunkRows,
                          quillmoor::dat::available_cores(),
                          [&catalog, rows](std::size_t chunk, OutputWriter& writer) {
                            const std::size_t first = chunk * kChunkRows;
                            write_rows(catalog, first, std::min(kChunkRows, rows - first), writer);
                          });
  }
  if (token_count > limit) {
    out.write("... truncated ");
    out.write_decimal(token_count - limit);
    out.write(" additional tokens; rerun with --limit to see more\n");
  }
}

ChainError unknown_token(std::string_view token) {
  return ChainError(fmt::format("unknown soul emote token: {}", token));
}

void write_resolution(const SoulEmoteResolution& resolution, OutputWriter& out) {
  out.write("token: ");
  out.write(resolution.token);
  out.write("\npose: ");
  out.write(resolution.pose);
  out.write("\nmy_emote: ");
  out.write(resolution.my_emote.value_or(kMissing));
  out.write("\nother_emote: ");
  out.write(resolution.other_emote.value_or(kMissing));
  out.write("\n");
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
  if (!resolution) return tl::make_unexpected(unknown_token(*token));
  write_resolution(*resolution, out);
  return {};
}

tl::expected<void, ChainError> print_catalog_report(
    const quillmoor::content::ContentRepository& repository, std::optional<std::string_view> token,
    std::uint64_t limit, OutputWriter& out) {
  if (token) {
    // One token needs no catalog: the table is walked for it, not decoded.
    auto found = repository.look_up_soul_emote(*token);
    if (!found) return tl::make_unexpected(std::move(found.error()));
    if (!*found) return tl::make_unexpected(unknown_token(*token));
    write_resolution({*token, (*found)->pose, (*found)->my_emote, (*found)->other_emote}, out);
    return {};
  }
  const std::size_t listed = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX));
  auto catalog = repository.read_soul_emote_catalog({.listed_rows = listed});
  if (!catalog) return tl::make_unexpected(std::move(catalog.error()));
  auto reported = write_catalog_report(*catalog, token, limit, out);
  // Giving back the catalog's memory takes a while, and the reader would wait for it: the end of
  // the output comes first. A write error stays in `out` for the caller.
  if (out.flush()) quillmoor::dat::end_pipe_output(out.fd());
  return reported;
}

}  // namespace mimecat
