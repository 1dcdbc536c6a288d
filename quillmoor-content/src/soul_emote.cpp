#include "quillmoor_content/soul_emote.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <utility>

namespace quillmoor::content {
namespace {

using dat::ChatEmoteData;
using dat::ChatPoseTable;
using dat::ChatTokenEntry;

// The first 8 bytes of a key as a big-endian word, zero-padded. Ordering by it never contradicts
// the bytewise order of whole keys, so the sort orders integers and reads the texts only on a tie.
std::uint64_t key_prefix(std::string_view key) noexcept {
  std::uint64_t word = 0;
  if (key.size() >= 8) {
    std::memcpy(&word, key.data(), 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(word) : word;
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
  }
  return word;
}

// Sorts `n` keys, key_of(i) for i below n: string_view order, bytewise on unsigned values with a
// proper prefix first. Each key is sorted as one 8-byte word of `words` (2n of them, the second
// half scratch), its leading bytes above its index, so the sort moves plain integers and compares
// texts only where the leading bytes tie. Afterwards out[i] is the index of the i-th key in order,
// for i below `first` (all of them unless told); the other indexes follow in no order. A few first
// keys are selected rather than sorted: a listing's first rows need no sort of the rest.
template <typename KeyOf>
void sort_by_key(std::size_t n, const KeyOf& key_of, std::span<std::uint64_t> words,
                 std::span<std::uint32_t> out, std::size_t first = SIZE_MAX) {
  const std::span<std::uint64_t> order = words.first(n);
  const std::span<std::uint64_t> scratch = words.subspan(n, n);
  const int low = std::max(1, static_cast<int>(std::bit_width(n)));
  const std::uint64_t mask = (std::uint64_t{1} << low) - 1;
  for (std::size_t i = 0; i < n; ++i) order[i] = (key_prefix(key_of(i)) & ~mask) | i;

  if (first < n / 8) {
    const auto less = [&](std::uint64_t a, std::uint64_t b) {
      if ((a >> low) != (b >> low)) return a < b;
      return key_of(a & mask) < key_of(b & mask);
    };
    const auto begin = order.begin();
    const auto mid = begin + static_cast<std::ptrdiff_t>(first);
    if (first > 0) {
      std::nth_element(begin, mid, begin + static_cast<std::ptrdiff_t>(n), less);
      std::sort(begin, mid, less);
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>(order[i] & mask);
    return;
  }

  // Stable LSD radix sort on the bits above the index, a byte a pass; a pass whose digit is the
  // same everywhere is skipped.
  std::array<std::uint32_t, 256> counts;
  for (int shift = low; shift < 64; shift += 8) {
    counts.fill(0);
    for (std::size_t i = 0; i < n; ++i) ++counts[(order[i] >> shift) & 0xFF];
    if (n == 0 || counts[(order[0] >> shift) & 0xFF] == n) continue;
    std::uint32_t sum = 0;
    for (std::uint32_t& c : counts) sum += std::exchange(c, sum);
    for (std::size_t i = 0; i < n; ++i) scratch[counts[(order[i] >> shift) & 0xFF]++] = order[i];
    std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n), order.begin());
  }
  // Keys that share their leading bytes: order each such run by the whole key.
  for (std::size_t lo = 0; lo < n;) {
    std::size_t hi = lo + 1;
    while (hi < n && (order[hi] >> low) == (order[lo] >> low)) ++hi;
    if (hi - lo > 1) {
      std::sort(
          order.begin() + static_cast<std::ptrdiff_t>(lo),
          order.begin() + static_cast<std::ptrdiff_t>(hi),
          [&](std::uint64_t a, std::uint64_t b) { return key_of(a & mask) < key_of(b & mask); });
    }
    lo = hi;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>(order[i] & mask);
}

// The token order in the table's own room (of ChatPoseTable or, while the decode goes on,
// ChatPoseTokens): the order, then the sort's words just after it, given back once done. Empty
// when the room left cannot hold both.
template <typename Tokens>
std::span<const std::uint32_t> sort_in_room(Tokens& tokens, std::size_t first = SIZE_MAX) {
  const std::size_t n = tokens.token_count();
  dat::ChatPoseRoom room = tokens.room();
  const std::span<std::uint32_t> order = room.take_indexes(n);
  if (order.size() != n) return {};
  const std::span<std::uint64_t> words = room.take_words(2 * n);
  if (words.size() != 2 * n) {
    room.give_back_indexes(n);
    return {};
  }
  sort_by_key(
      n, [&tokens](std::size_t i) { return tokens.token_entry(i).token; }, words, order, first);
  room.give_back_words(2 * n);
  return order;
}

}  // namespace

// The table owns every text. The orders are made on first use, unless the first rows' order was
// made during the decode; the token order takes the room the decode left for it.
struct SoulEmoteCatalog::Indexes {
  Indexes(ChatPoseTable t, EarlyOrder early) : table(std::move(t)) {
    if (!early.order.empty() && early.order.size() == table.token_count()) {
      early_order = early.order;
      early_rows = std::min(early.rows, early.order.size());
    }
  }

  ChatPoseTable table;

  // Made during the decode: its first `early_rows` indexes are in key order. Never changes.
  std::span<const std::uint32_t> early_order;
  std::size_t early_rows = 0;

  std::once_flag tokens_sorted;
  std::span<const std::uint32_t> token_order;   // token entry indexes in key order
  std::vector<std::uint32_t> token_order_heap;  // its memory when the table has no room left

  std::once_flag tokens_listed;
  std::vector<SoulEmoteToken> tokens;
  std::once_flag poses_listed;
  std::vector<SoulEmotePose> poses;

  SoulEmoteToken token(std::size_t index) const noexcept {
    const ChatTokenEntry e = table.token_entry(index);
    return SoulEmoteToken{e.token, e.pose};
  }

  std::span<const std::uint32_t> sorted_tokens() {
    std::call_once(tokens_sorted, [this] {
      const std::size_t n = table.token_count();
      if (n == 0) return;
      if (early_rows == n) {
        token_order = early_order;
        return;
      }
      token_order = sort_in_room(table);
      if (token_order.size() == n) return;
      const auto key_of = [this](std::size_t i) { return table.token_entry(i).token; };
      token_order_heap.resize(n);
      std::vector<std::uint64_t> heap_words(2 * n);
      sort_by_key(n, key_of, std::span(heap_words), std::span(token_order_heap));
      token_order = token_order_heap;
    });
    return token_order;
  }
};

SoulEmoteCatalog::SoulEmoteCatalog(std::unique_ptr<Indexes> indexes)
    : indexes_(std::move(indexes)) {}
SoulEmoteCatalog::SoulEmoteCatalog(SoulEmoteCatalog&&) noexcept = default;
SoulEmoteCatalog& SoulEmoteCatalog::operator=(SoulEmoteCatalog&&) noexcept = default;
SoulEmoteCatalog::~SoulEmoteCatalog() = default;

SoulEmoteCatalog SoulEmoteCatalog::from_table(dat::ChatPoseTable table, EarlyOrder early) {
  return SoulEmoteCatalog(std::make_unique<Indexes>(std::move(table), early));
}

SoulEmoteCatalog::EarlyOrder SoulEmoteCatalog::sort_tokens(dat::ChatPoseTokens& tokens,
                                                           std::size_t rows) {
  const auto order = sort_in_room(tokens, rows);
  return {order, order.empty() ? 0 : std::min(rows, order.size())};
}

std::size_t SoulEmoteCatalog::token_count() const noexcept { return indexes_->table.token_count(); }
std::size_t SoulEmoteCatalog::pose_count() const noexcept { return indexes_->table.pose_count(); }

std::span<const SoulEmoteToken> SoulEmoteCatalog::tokens() const {
  Indexes& x = *indexes_;
  std::call_once(x.tokens_listed, [&x] {
    const auto order = x.sorted_tokens();
    x.tokens.reserve(order.size());
    for (const std::uint32_t i : order) x.tokens.push_back(x.token(i));
  });
  return x.tokens;
}

std::span<const SoulEmotePose> SoulEmoteCatalog::poses() const {
  Indexes& x = *indexes_;
  std::call_once(x.poses_listed, [&x] {
    const std::size_t n = x.table.pose_count();
    std::vector<std::uint64_t> words(2 * n);
    std::vector<std::uint32_t> order(n);
    sort_by_key(
        n, [&x](std::size_t i) { return x.table.pose_entry(i).pose; }, std::span(words),
        std::span(order));
    x.poses.reserve(n);
    for (const std::uint32_t i : order) {
      const dat::ChatPoseEntry e = x.table.pose_entry(i);
      x.poses.push_back(SoulEmotePose{e.pose, e.emotes.my_emote, e.emotes.other_emote});
    }
  });
  return x.poses;
}

namespace {

SoulEmoteResolution resolution_of(const ChatTokenEntry& entry,
                                  const std::optional<ChatEmoteData>& emotes) {
  SoulEmoteResolution out{entry.token, entry.pose, std::nullopt, std::nullopt};
  if (emotes) {
    out.my_emote = emotes->my_emote;
    out.other_emote = emotes->other_emote;
  }
  return out;
}

}  // namespace

std::optional<SoulEmoteResolution> SoulEmoteCatalog::resolve(std::string_view token) const {
  const ChatPoseTable& table = indexes_->table;
  const auto entry = table.find_token(token);  // views into the table, not the caller's text
  if (!entry) return std::nullopt;
  return resolution_of(*entry, table.find_emotes(entry->pose));
}

void SoulEmoteCatalog::for_each_row(
    std::size_t first, std::size_t count,
    const std::function<bool(const SoulEmoteResolution&)>& row) const {
  Indexes& x = *indexes_;
  const std::size_t tokens = x.table.token_count();
  if (first >= tokens || count == 0) return;
  count = std::min(count, tokens - first);
  // The decode's order serves the rows it has in order; any further need the whole sort.
  const auto order = first + count <= x.early_rows ? x.early_order : x.sorted_tokens();
  constexpr std::size_t kBatch = 32;
  std::array<ChatTokenEntry, kBatch> entries;
  std::array<std::optional<ChatEmoteData>, kBatch> emotes;
  for (std::size_t done = 0; done < count; done += kBatch) {
    const std::size_t n = std::min(kBatch, count - done);
    x.table.resolve_batch(order.subspan(first + done, n), std::span(entries).first(n),
                          std::span(emotes).first(n));
    for (std::size_t j = 0; j < n; ++j) {
      if (!row(resolution_of(entries[j], emotes[j]))) return;
    }
  }
}

}  // namespace quillmoor::content
