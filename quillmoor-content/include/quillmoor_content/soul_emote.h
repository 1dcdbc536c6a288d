// The soul emote catalog: sorted tokens and poses, the resolution of one token, and the rows of the
// listing.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quillmoor_dat/chat_pose_table.h"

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

// Immutable once built; move-only. Both lists are sorted by key bytes compared as unsigned, a
// proper prefix first; keys are unique. A lookup costs the same whatever the catalog's size. Orders
// are made on first use: a report that resolves one token never pays for a sort.
class SoulEmoteCatalog {
 public:
  // What a table for from_table is best decoded with: room for the token order (an index each)
  // and its sort's two words, so that sorting allocates nothing. The words are given back.
  static constexpr dat::ChatPoseTableOptions kTableOptions{
      .room_per_token = sizeof(std::uint32_t) + 2 * sizeof(std::uint64_t)};

  // The order of a listing's first `rows` tokens, made while the table's pose entries are still
  // being decoded (the decode's on_tokens call): token entry indexes, in key order up to `rows`.
  struct EarlyOrder {
    std::span<const std::uint32_t> order;
    std::size_t rows;  // no initialiser, so that `{}` can be a default argument in this class
  };
  // Made in the table's room, so it needs the table decoded with kTableOptions. A few rows are
  // selected rather than sorted. Nothing when the room cannot hold it: the catalog then sorts on
  // first use, as it does without one.
  static EarlyOrder sort_tokens(dat::ChatPoseTokens& tokens, std::size_t rows);

  // Takes over the table as the owner of every view; no text is copied. `early`: what
  // sort_tokens() made of this table's tokens, if anything.
  static SoulEmoteCatalog from_table(dat::ChatPoseTable table, EarlyOrder early = {});
  SoulEmoteCatalog(SoulEmoteCatalog&&) noexcept;
  SoulEmoteCatalog& operator=(SoulEmoteCatalog&&) noexcept;
  ~SoulEmoteCatalog();

  std::size_t token_count() const noexcept;
  std::size_t pose_count() const noexcept;
  std::span<const SoulEmoteToken> tokens() const;
  std::span<const SoulEmotePose> poses() const;

  // Exact byte comparison: no case folding or trimming.
  std::optional<SoulEmoteResolution> resolve(std::string_view token) const;

  // The rows of the listing: resolve() of tokens()[first], tokens()[first + 1] ... in key order, at
  // most `count` of them, each handed to `row` until it returns false. Faster than resolve() per
  // token: the tokens' texts lie in table order, not key order, so the lookups are overlapped; and
  // the token list itself is never made.
  void for_each_row(std::size_t first, std::size_t count,
                    const std::function<bool(const SoulEmoteResolution& row)>& row) const;

 private:
  struct Indexes;
  explicit SoulEmoteCatalog(std::unique_ptr<Indexes> indexes);
  std::unique_ptr<Indexes> indexes_;
};

}  // namespace quillmoor::content
