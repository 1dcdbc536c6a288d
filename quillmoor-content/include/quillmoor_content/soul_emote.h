// The soul emote catalog: sorted tokens and poses, and the resolution of one token.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/text_hash_map.h"
#include "quillmoor_dat/text_store.h"

namespace quillmoor::content {

// Views point into the catalog's own texts.
struct SoulEmoteToken {
  std::string_view token;
  std::string_view pose;
};

struct SoulEmotePose {
  std::string_view pose;
  std::string_view my_emote;
  std::string_view other_emote;
};

// Valid as long as the catalog it came from. The emotes are both present or both absent.
struct SoulEmoteResolution {
  std::string_view token;
  std::string_view pose;
  std::optional<std::string_view> my_emote;
  std::optional<std::string_view> other_emote;
};

// Immutable once built. Both lists are sorted by key bytes compared as unsigned, a proper prefix
// first; keys are unique. resolve() answers from hash indexes over the same entries, so a lookup
// costs the same whatever the catalog's size.
class SoulEmoteCatalog {
 public:
  // Takes over the table's maps as the lookup indexes and its text store as the owner of every
  // view; no text is copied.
  static SoulEmoteCatalog from_table(dat::ChatPoseTable table);
  // From lists in any order with unique keys; `texts` (may be null) owns the views.
  SoulEmoteCatalog(std::vector<SoulEmoteToken> tokens, std::vector<SoulEmotePose> poses,
                   std::shared_ptr<const dat::TextStore> texts);

  std::span<const SoulEmoteToken> tokens() const noexcept { return tokens_; }
  // Sorted on first use: a report that only counts the poses never pays for the sort.
  std::span<const SoulEmotePose> poses() const;
  std::size_t pose_count() const noexcept { return emotes_of_.size(); }

  // Exact byte comparison: no case folding or trimming.
  std::optional<SoulEmoteResolution> resolve(std::string_view token) const;
  // resolve() of each entry of tokens() from `first` on (without finding the tokens again), one per element of `out`, with the memory
  // reads of the lookups overlapped: a listing walks the tokens in key order, which is not the order
  // their texts lie in memory.
  void resolve_tokens(std::size_t first, std::span<SoulEmoteResolution> out) const;

 private:
  SoulEmoteCatalog(dat::TextHashMap<std::string_view> pose_of, dat::TextHashMap<dat::ChatEmoteData> emotes_of,
                   std::shared_ptr<const dat::TextStore> texts);

  std::vector<SoulEmoteToken> tokens_;
  struct SortedPoses {
    std::once_flag once;
    std::vector<SoulEmotePose> list;
  };
  std::unique_ptr<SortedPoses> poses_ = std::make_unique<SortedPoses>();  // boxed: once_flag cannot move
  dat::TextHashMap<std::string_view> pose_of_;         // token -> pose name
  dat::TextHashMap<dat::ChatEmoteData> emotes_of_;     // pose name -> emote texts
  std::shared_ptr<const dat::TextStore> texts_;        // owns every view above
};

}  // namespace quillmoor::content
