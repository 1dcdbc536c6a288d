// The mounted QET archives of one run, in lookup precedence order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quillmoor_content/chain_error.h"
#include "quillmoor_content/soul_emote.h"
#include "quillmoor_dat/resource_source.h"

namespace quillmoor::content {

// Built once by one of its constructors and not changed afterwards. Paths are raw bytes.
class ContentRepository {
 public:
  [[nodiscard]] static tl::expected<ContentRepository, ChainError> from_qet_dir(std::string_view path);
  [[nodiscard]] static tl::expected<ContentRepository, ChainError> from_qet_path(std::string_view path);

  // Reads the chat pose table through the mounted sources again on every call.
  [[nodiscard]] tl::expected<SoulEmoteCatalog, ChainError> read_soul_emote_catalog() const;

  const std::vector<dat::SourceHandle>& sources() const noexcept { return sources_; }
  const std::optional<std::string>& origin() const noexcept { return origin_; }

 private:
  ContentRepository(std::vector<dat::SourceHandle> sources, std::optional<std::string> origin)
      : sources_(std::move(sources)), origin_(std::move(origin)) {}
  std::vector<dat::SourceHandle> sources_;  // element 0 has the highest precedence
  std::optional<std::string> origin_;       // display text of the path opened
};

// Whether `path` (raw bytes) names a directory once symbolic links are followed; a path that does not
// exist or cannot be examined is not one. from_qet_dir accepts exactly these. The one error: the
// system ran out of memory while asking, which says nothing about the path.
[[nodiscard]] tl::expected<bool, ChainError> is_directory(const std::string& path);

ChainError missing_asset_error(const dat::ResourceKey& key, std::string_view description,
                               const std::optional<std::string>& origin);

}  // namespace quillmoor::content
