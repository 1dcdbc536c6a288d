#include "report.h"

#include <algorithm>

#include <fmt/format.h>

namespace mimecat {
namespace {

using quillmoor::content::ChainError;
using quillmoor::content::SoulEmoteCatalog;

constexpr std::string_view kMissing = "<missing>";

void write_listing(const SoulEmoteCatalog& catalog, std::uint64_t limit, OutputWriter& out) {
  const auto tokens = catalog.tokens();
  const std::uint64_t token_count = tokens.size();
  out.write("loaded ");
  out.write_decimal(token_count);
  out.write(" soul emote tokens and ");
  out.write_decimal(catalog.poses().size());
  out.write(" poses\n");

  // Rows past the limit are never visited; the note counts them from the size alone.
  const std::size_t rows = static_cast<std::size_t>(std::min(limit, token_count));
  for (std::size_t i = 0; i < rows && !out.failed(); ++i) {
    const auto& entry = tokens[i];
    const auto resolution = catalog.resolve(entry.token);
    const std::string_view other =
        resolution && resolution->other_emote ? *resolution->other_emote : kMissing;
    out.write(entry.token);
    out.write(" => ");
    out.write(entry.pose);
    out.write(" => ");
    out.write(other);
    out.write("\n");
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
  if (!resolution)
    return tl::make_unexpected(ChainError(fmt::format("unknown soul emote token: {}", *token)));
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

tl::expected<void, ChainError> print_catalog_report(const quillmoor::content::ContentRepository& repository,
                                                    std::optional<std::string_view> token,
                                                    std::uint64_t limit, OutputWriter& out) {
  auto catalog = repository.read_soul_emote_catalog();
  if (!catalog) return tl::make_unexpected(std::move(catalog.error()));
  return write_catalog_report(*catalog, token, limit, out);
}

}  // namespace mimecat
