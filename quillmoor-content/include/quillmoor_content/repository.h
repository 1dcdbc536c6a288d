// The mounted QET archives of one run, in lookup precedence order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quillmoor_content/chain_error.h"
#include "quillmoor_content/soul_emote.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/resource_source.h"

namespace quillmoor::content {

// The chat pose table: where the client keeps it, and how errors name it.
inline constexpr dat::ResourceKey kChatPoseTableKey{"eor/portal", 0x0E000007};
inline constexpr std::string_view kChatPoseTableDescription = "chat pose table";

// Why an asset was not read: no source has it (the error is missing_asset_error's), or the entry
// that wins did not read (the error is the archive's).
struct AssetReadError {
  enum class Kind { Missing, Unreadable };
  Kind kind;
  ChainError error;
};

// The bytes of `key` through `sources` in precedence order (element 0 first): the first regular
// entry, else the first fallback one. `description` and `origin` go into the missing-asset error.
[[nodiscard]] tl::expected<dat::ByteBuffer, AssetReadError> read_asset(
    std::vector<dat::SourceHandle> sources, const dat::ResourceKey& key,
    std::string_view description, const std::optional<std::string>& origin);

// Built once by one of its constructors and not changed afterwards. Paths are raw bytes.
class ContentRepository {
 public:
  // A mounted archive and the path it was opened at.
  struct MountedArchive {
    std::string path;
    std::shared_ptr<const dat::QetReader> reader;  // the same reader as the matching source
  };
  // An archive a directory scan passed over, and the warning that says why.
  struct SkippedArchive {
    std::string path;
    std::string reason;
  };

  [[nodiscard]] static tl::expected<ContentRepository, ChainError> from_qet_dir(
      std::string_view path);
  [[nodiscard]] static tl::expected<ContentRepository, ChainError> from_qet_path(
      std::string_view path);
  // What the command does with its path: a directory (links followed) through from_qet_dir, under
  // "failed to open QET directory {}", anything else through from_qet_path, under "failed to open
  // QET path {}".
  [[nodiscard]] static tl::expected<ContentRepository, ChainError> open(std::string_view path);

  // One asset through the mounted sources, as read_asset above with this repository's origin.
  [[nodiscard]] tl::expected<dat::ByteBuffer, AssetReadError> read_asset(
      const dat::ResourceKey& key, std::string_view description) const;

  // How the catalog's table is read: decoded on this thread while a second one decompresses it, or
  // after. The outcome is the same; Auto overlaps where that pays (two cores, a large table).
  enum class Overlap { Auto, Never, Always };
  struct CatalogRead {
    Overlap overlap = Overlap::Auto;
    // The rows of the listing that will be asked for (for_each_row from 0): where the read
    // overlaps, their order is made while the emotes are decoded. Other orders are made on first
    // use, so a lookup never pays for one.
    std::size_t listed_rows = 0;
  };
  // Reads the chat pose table through the mounted sources again on every call.
  [[nodiscard]] tl::expected<SoulEmoteCatalog, ChainError> read_soul_emote_catalog(
      CatalogRead how) const;
  [[nodiscard]] tl::expected<SoulEmoteCatalog, ChainError> read_soul_emote_catalog() const {
    return read_soul_emote_catalog(CatalogRead{});
  }
  // What the catalog's resolve() gives for `token`, with the same errors as reading the catalog,
  // but the table is only walked, never decoded: for one lookup, much less work and memory. Where
  // the read overlaps, the lookup leaves the second core to the decompression.
  [[nodiscard]] tl::expected<std::optional<dat::ChatPoseLookup>, ChainError> look_up_soul_emote(
      std::string_view token, Overlap overlap = Overlap::Auto) const;

  const std::vector<dat::SourceHandle>& sources() const noexcept { return sources_; }
  const std::optional<std::string>& origin() const noexcept { return origin_; }
  // For tools that explain the precedence: element i is sources()[i].
  const std::vector<MountedArchive>& archives() const noexcept { return archives_; }
  // In the order the scan met them; always empty after from_qet_path, which fails instead.
  const std::vector<SkippedArchive>& skipped() const noexcept { return skipped_; }

 private:
  ContentRepository(std::vector<dat::SourceHandle> sources, std::optional<std::string> origin,
                    std::vector<MountedArchive> archives, std::vector<SkippedArchive> skipped)
      : sources_(std::move(sources)),
        origin_(std::move(origin)),
        archives_(std::move(archives)),
        skipped_(std::move(skipped)) {}
  std::vector<dat::SourceHandle> sources_;  // element 0 has the highest precedence
  std::optional<std::string> origin_;       // display text of the path opened
  std::vector<MountedArchive> archives_;
  std::vector<SkippedArchive> skipped_;
};

enum class PathKind { Directory, Other };
// Whether `path` (raw bytes) names a directory once symbolic links are followed; a path that does
// not exist or cannot be examined is Other. from_qet_dir accepts exactly the directories. The one
// error: the system ran out of memory while asking, which says nothing about the path.
[[nodiscard]] tl::expected<PathKind, ChainError> path_kind(const std::string& path);

// Whether the last component of `path` has exactly the extension "qet", which is what makes a
// directory scan take a file for an archive.
bool has_qet_extension(std::string_view path);

// The archive from_qet_path opens for `path`: `path` itself when its extension is "qet", else the
// path with "qet" as its extension when something exists there; nothing when nothing does.
std::optional<std::string> qet_archive_path(std::string_view path);

// "Missing asset NS:0xID (DESCRIPTION) ..."; an empty description leaves out the parenthesis.
ChainError missing_asset_error(const dat::ResourceKey& key, std::string_view description,
                               const std::optional<std::string>& origin);

}  // namespace quillmoor::content
