#include "quillmoor_content/soul_emote.h"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <new>
#include <utility>

#include "quillmoor_dat/internal/chat_pose_table.h"
#include "quillmoor_dat/internal/endian.h"
#include "quillmoor_dat/internal/text_hash_map.h"
#include "quillmoor_dat/internal/text_store.h"

namespace quillmoor::content {
namespace {

using dat::EmoteRefs;
using dat::TextRef;
using dat::TextStore;
using PoseIndex = dat::TextHashMap<TextRef>;     // token -> pose name
using EmoteIndex = dat::TextHashMap<EmoteRefs>;  // pose name -> emote texts

// The first 8 bytes of a key as a big-endian word, zero-padded. Ordering by it never contradicts
// the bytewise order of whole keys, so the sort orders integers and reads the texts only on a tie.
std::uint64_t key_prefix(std::string_view key) noexcept {
  if (key.size() >= 8) return dat::load_be64(key.data());
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
  }
  return word;
}

// Sorts the entries of a map by key: string_view order, bytewise on unsigned values with a proper
// prefix first. Each item of `order` becomes one 8-byte word, the key's leading bytes above the
// entry's index, so the sort moves plain integers and compares texts only where the leading bytes
// tie. `scratch` has room for as many words. Afterwards order[i] & index_mask(n) is the index of
// the i-th entry in key order.
template <typename Entry>
void sort_by_key(std::span<const Entry> entries, const TextStore& texts,
                 std::span<std::uint64_t> order, std::span<std::uint64_t> scratch) {
  const std::size_t n = entries.size();
  const int low = std::max(1, static_cast<int>(std::bit_width(n)));
  const std::uint64_t mask = (std::uint64_t{1} << low) - 1;
  for (std::size_t i = 0; i < n; ++i)
    order[i] = (key_prefix(texts.view(entries[i].key)) & ~mask) | i;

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
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(lo),
                order.begin() + static_cast<std::ptrdiff_t>(hi),
                [&](std::uint64_t a, std::uint64_t b) {
                  return texts.view(entries[a & mask].key) < texts.view(entries[b & mask].key);
                });
    }
    lo = hi;
  }
  for (std::size_t i = 0; i < n; ++i) order[i] &= mask;
}

}  // namespace

// Both maps and every text live in `texts`: its source bytes and its arena. The orders are made on
// first use; the token order takes the arena room the decode left for it.
struct SoulEmoteCatalog::Indexes {
  std::shared_ptr<TextStore> texts;
  PoseIndex pose_of;
  EmoteIndex emotes_of;

  std::once_flag tokens_sorted;
  std::span<const std::uint64_t> token_order;   // entry indexes of pose_of in key order
  std::vector<std::uint64_t> token_order_heap;  // its memory when the arena has no room left

  std::once_flag tokens_listed;
  std::vector<SoulEmoteToken> tokens;
  std::once_flag poses_listed;
  std::vector<SoulEmotePose> poses;

  SoulEmoteToken token(std::size_t index) const noexcept {
    const auto& e = pose_of.entries()[index];
    return SoulEmoteToken{texts->view(e.key), texts->view(e.value)};
  }

  std::span<const std::uint64_t> sorted_tokens() {
    std::call_once(tokens_sorted, [this] {
      const std::size_t n = pose_of.size();
      dat::Arena& arena = texts->arena();
      std::uint64_t* order = arena.take_array<std::uint64_t>(n);
      std::uint64_t* scratch = order == nullptr ? nullptr : arena.take_array<std::uint64_t>(n);
      if (scratch != nullptr) {
        sort_by_key(pose_of.entries(), *texts, std::span(order, n), std::span(scratch, n));
        arena.give_back(n * sizeof(std::uint64_t));  // the scratch: it directly follows the order
        token_order = std::span(order, n);
        return;
      }
      if (order != nullptr) arena.give_back(n * sizeof(std::uint64_t));
      token_order_heap.resize(n);
      std::vector<std::uint64_t> heap_scratch(n);
      sort_by_key(pose_of.entries(), *texts, std::span(token_order_heap), std::span(heap_scratch));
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

SoulEmoteCatalog::SoulEmoteCatalog(std::vector<SoulEmoteToken> tokens,
                                   std::vector<SoulEmotePose> poses)
    : indexes_(std::make_unique<Indexes>()) {
  Indexes& x = *indexes_;
  x.texts = std::make_shared<TextStore>();
  std::size_t text_bytes = 0;
  for (const auto& t : tokens) text_bytes += t.token.size() + t.pose.size();
  for (const auto& p : poses)
    text_bytes += p.pose.size() + p.my_emote.size() + p.other_emote.size();
  const std::size_t room = text_bytes + PoseIndex::room_for(tokens.size()) +
                           EmoteIndex::room_for(poses.size()) +
                           dat::Arena::room_for<std::uint64_t>(2 * tokens.size());
  if (!x.texts->reserve(room)) throw std::bad_alloc();
  TextStore& texts = *x.texts;
  const auto keep = [&texts](std::string_view text) {
    const auto kept = texts.keep(text);
    if (!kept || kept->size() > TextRef::kMaxSize) throw std::bad_alloc();
    return texts.ref(*kept);
  };
  auto pose_of = PoseIndex::in(texts.arena(), tokens.size());
  auto emotes_of = EmoteIndex::in(texts.arena(), poses.size());
  if (!pose_of || !emotes_of) throw std::bad_alloc();
  for (const auto& t : tokens) {
    const TextRef key = keep(t.token);
    if (!pose_of->insert_or_assign(key, t.token, keep(t.pose), texts)) throw std::bad_alloc();
  }
  for (const auto& p : poses) {
    const TextRef key = keep(p.pose);
    if (!emotes_of->insert_or_assign(key, p.pose, EmoteRefs{keep(p.my_emote), keep(p.other_emote)},
                                     texts)) {
      throw std::bad_alloc();
    }
  }
  x.pose_of = std::move(*pose_of);
  x.emotes_of = std::move(*emotes_of);
}

SoulEmoteCatalog SoulEmoteCatalog::from_table(dat::ChatPoseTable table) {
  auto parts = dat::take_parts(std::move(table));
  auto indexes = std::make_unique<Indexes>();
  indexes->texts = std::move(parts->texts);
  indexes->pose_of = std::move(parts->poses);
  indexes->emotes_of = std::move(parts->emotes);
  return SoulEmoteCatalog(std::move(indexes));
}

std::size_t SoulEmoteCatalog::token_count() const noexcept { return indexes_->pose_of.size(); }
std::size_t SoulEmoteCatalog::pose_count() const noexcept { return indexes_->emotes_of.size(); }

std::span<const SoulEmoteToken> SoulEmoteCatalog::tokens() const {
  Indexes& x = *indexes_;
  std::call_once(x.tokens_listed, [&x] {
    const auto order = x.sorted_tokens();
    x.tokens.reserve(order.size());
    for (const std::uint64_t i : order) x.tokens.push_back(x.token(i));
  });
  return x.tokens;
}

std::span<const SoulEmotePose> SoulEmoteCatalog::poses() const {
  Indexes& x = *indexes_;
  std::call_once(x.poses_listed, [&x] {
    const auto entries = x.emotes_of.entries();
    std::vector<std::uint64_t> order(entries.size());
    std::vector<std::uint64_t> scratch(entries.size());
    sort_by_key(entries, *x.texts, std::span(order), std::span(scratch));
    x.poses.reserve(order.size());
    for (const std::uint64_t i : order) {
      const auto& e = entries[i];
      x.poses.push_back(SoulEmotePose{x.texts->view(e.key), x.texts->view(e.value.my_emote),
                                      x.texts->view(e.value.other_emote)});
    }
  });
  return x.poses;
}

namespace {

// The resolution of a token whose pose lookup gave `emotes` (null: the pose is absent).
SoulEmoteResolution resolution_of(const SoulEmoteToken& token, const EmoteIndex::Entry* emotes,
                                  const TextStore& texts) {
  SoulEmoteResolution out{token.token, token.pose, std::nullopt, std::nullopt};
  if (emotes != nullptr) {
    out.my_emote = texts.view(emotes->value.my_emote);
    out.other_emote = texts.view(emotes->value.other_emote);
  }
  return out;
}

}  // namespace

std::optional<SoulEmoteResolution> SoulEmoteCatalog::resolve(std::string_view token) const {
  const Indexes& x = *indexes_;
  const auto* entry = x.pose_of.find(token, *x.texts);
  if (entry == nullptr) return std::nullopt;
  const SoulEmoteToken found{x.texts->view(entry->key), x.texts->view(entry->value)};
  return resolution_of(found, x.emotes_of.find(found.pose, *x.texts), *x.texts);
}

void SoulEmoteCatalog::for_each_row(
    std::size_t first, std::size_t count,
    const std::function<bool(const SoulEmoteResolution&)>& row) const {
  Indexes& x = *indexes_;
  if (first >= x.pose_of.size() || count == 0) return;
  const auto order = x.sorted_tokens();
  count = std::min(count, order.size() - first);
  const TextStore& texts = *x.texts;
  // In key order the texts lie scattered over the table's bytes: a batch's lookups start all their
  // memory reads before any of them waits, so the cache misses overlap instead of queueing.
  constexpr std::size_t kBatch = 32;
  std::array<SoulEmoteToken, kBatch> tokens;
  std::array<std::string_view, kBatch> poses;
  std::array<const EmoteIndex::Entry*, kBatch> found;
  for (std::size_t done = 0; done < count; done += kBatch) {
    const std::size_t n = std::min(kBatch, count - done);
    const std::uint64_t* batch = order.data() + first + done;
    for (std::size_t j = 0; j < n; ++j) __builtin_prefetch(&x.pose_of.entries()[batch[j]]);
    for (std::size_t j = 0; j < n; ++j) {
      tokens[j] = x.token(batch[j]);
      poses[j] = tokens[j].pose;
      __builtin_prefetch(tokens[j].token.data());
      __builtin_prefetch(tokens[j].pose.data());
    }
    x.emotes_of.find_batch(std::span(poses).first(n), std::span(found).first(n), texts,
                           [&texts](const EmoteIndex::Entry& e) {
                             __builtin_prefetch(texts.view(e.value.other_emote).data());
                           });
    for (std::size_t j = 0; j < n; ++j) {
      if (!row(resolution_of(tokens[j], found[j], texts))) return;
    }
  }
}

}  // namespace quillmoor::content
