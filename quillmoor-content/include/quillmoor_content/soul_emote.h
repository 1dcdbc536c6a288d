// The soul emote catalog: sorted tokens and poses, and the resolution of one token.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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

// Immutable once built. Both lists are sorted by key bytes compared as unsigned, keys unique.
class SoulEmoteCatalog {
 public:
  SoulEmoteCatalog(std::vector<SoulEmoteToken> tokens, std::vector<SoulEmotePose> poses,
                   std::shared_ptr<const dat::TextStore> texts);

  std::span<const SoulEmoteToken> tokens() const noexcept { return tokens_; }
  std::span<const SoulEmotePose> poses() const noexcept { return poses_; }
  // Exact byte comparison: no case folding or trimming.
  std::optional<SoulEmoteResolution> resolve(std::string_view token) const;

 private:
  std::vector<SoulEmoteToken> tokens_;
  std::vector<SoulEmotePose> poses_;
  std::shared_ptr<const dat::TextStore> texts_;  // owns every view above
};

}  // namespace quillmoor::content
