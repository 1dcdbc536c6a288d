#include "quillmoor_content/soul_emote.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "quillmoor_dat/internal/chat_pose_table.h"
#include "quillmoor_dat/internal/endian.h"
#include "quillmoor_dat/internal/text_hash_map.h"

namespace quillmoor::content {
namespace {

using PoseIndex = dat::TextHashMap<std::string_view>;     // token -> pose name
using EmoteIndex = dat::TextHashMap<dat::ChatEmoteData>;  // pose name -> emote texts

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

struct Keyed {
  std::uint64_t prefix;
  std::uint32_t index;
};

// Stable LSD radix sort on the prefix, 16 bits a pass; a pass whose digit is the same everywhere
// is skipped.
void radix_sort(std::vector<Keyed>& items) {
  std::vector<Keyed> scratch(items.size());
  std::vector<std::uint32_t> counts(std::size_t{1} << 16);
  for (int shift = 0; shift < 64; shift += 16) {
    std::fill(counts.begin(), counts.end(), 0);
    for (const Keyed& k : items) ++counts[(k.prefix >> shift) & 0xFFFF];
    if (!items.empty() && counts[(items.front().prefix >> shift) & 0xFFFF] == items.size()) {
      continue;
    }
    std::uint32_t sum = 0;
    for (std::uint32_t& c : counts) sum += std::exchange(c, sum);
    for (const Keyed& k : items) scratch[counts[(k.prefix >> shift) & 0xFFFF]++] = k;
    items.swap(scratch);
  }
}

// The entries of `source` (a map's flat entry array) as T, sorted by key: string_view order,
// bytewise on unsigned values with a proper prefix first. Only (prefix, index) pairs move while
// sorting; each entry is copied once, into its final place.
template <typename Map, typename Make>
auto sorted_by_key(const Map& source, Make make) {
  const auto entries = source.begin();
  std::vector<Keyed> order;
  order.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    order.push_back(Keyed{key_prefix(entries[i].first), static_cast<std::uint32_t>(i)});
  }
  radix_sort(order);
  // Keys that share the first 8 bytes: order each such run by the whole key.
  for (std::size_t lo = 0; lo < order.size();) {
    std::size_t hi = lo + 1;
    while (hi < order.size() && order[hi].prefix == order[lo].prefix) ++hi;
    if (hi - lo > 1) {
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(lo),
                order.begin() + static_cast<std::ptrdiff_t>(hi),
                [&](const Keyed& a, const Keyed& b) {
                  return entries[a.index].first < entries[b.index].first;
                });
    }
    lo = hi;
  }
  std::vector<decltype(make(entries->first, entries->second))> sorted;
  sorted.reserve(order.size());
  for (const Keyed& k : order) {
    sorted.push_back(make(entries[k.index].first, entries[k.index].second));
  }
  return sorted;
}

// The resolution of a token entry whose pose lookup gave `emotes` (null: the pose is absent).
SoulEmoteResolution resolution_of(const SoulEmoteToken& entry, const EmoteIndex::Entry* emotes) {
  SoulEmoteResolution out{entry.token, entry.pose, std::nullopt, std::nullopt};
  if (emotes != nullptr) {
    out.my_emote = emotes->second.my_emote;
    out.other_emote = emotes->second.other_emote;
  }
  return out;
}

}  // namespace

struct SoulEmoteCatalog::Indexes {
  Indexes(PoseIndex pose_index, EmoteIndex emote_index, std::shared_ptr<const void> owner)
      : pose_of(std::move(pose_index)), emotes_of(std::move(emote_index)), texts(std::move(owner)) {
    tokens = sorted_by_key(pose_of, [](std::string_view token, std::string_view pose) {
      return SoulEmoteToken{token, pose};
    });
  }

  PoseIndex pose_of;
  EmoteIndex emotes_of;
  std::shared_ptr<const void> texts;  // owns every view
  std::vector<SoulEmoteToken> tokens;
  std::once_flag poses_sorted;
  std::vector<SoulEmotePose> poses;  // empty until the first poses()
};

SoulEmoteCatalog::SoulEmoteCatalog(std::unique_ptr<Indexes> indexes)
    : indexes_(std::move(indexes)) {}
SoulEmoteCatalog::SoulEmoteCatalog(SoulEmoteCatalog&&) noexcept = default;
SoulEmoteCatalog& SoulEmoteCatalog::operator=(SoulEmoteCatalog&&) noexcept = default;
SoulEmoteCatalog::~SoulEmoteCatalog() = default;

SoulEmoteCatalog::SoulEmoteCatalog(std::vector<SoulEmoteToken> tokens,
                                   std::vector<SoulEmotePose> poses,
                                   std::shared_ptr<const void> owner) {
  PoseIndex pose_of(tokens.size());
  for (const auto& t : tokens) pose_of.insert_or_assign(t.token, t.pose);
  EmoteIndex emotes_of(poses.size());
  for (const auto& p : poses) {
    emotes_of.insert_or_assign(p.pose, dat::ChatEmoteData{p.my_emote, p.other_emote});
  }
  indexes_ = std::make_unique<Indexes>(std::move(pose_of), std::move(emotes_of), std::move(owner));
}

SoulEmoteCatalog SoulEmoteCatalog::from_table(dat::ChatPoseTable table) {
  auto parts = dat::take_parts(std::move(table));
  return SoulEmoteCatalog(std::make_unique<Indexes>(
      std::move(parts->poses), std::move(parts->emotes), std::move(parts->texts)));
}

std::span<const SoulEmoteToken> SoulEmoteCatalog::tokens() const noexcept {
  return indexes_->tokens;
}

std::size_t SoulEmoteCatalog::pose_count() const noexcept { return indexes_->emotes_of.size(); }

std::span<const SoulEmotePose> SoulEmoteCatalog::poses() const {
  Indexes& x = *indexes_;
  std::call_once(x.poses_sorted, [&x] {
    x.poses =
        sorted_by_key(x.emotes_of, [](std::string_view pose, const dat::ChatEmoteData& emotes) {
          return SoulEmotePose{pose, emotes.my_emote, emotes.other_emote};
        });
  });
  return x.poses;
}

std::optional<SoulEmoteResolution> SoulEmoteCatalog::resolve(std::string_view token) const {
  const auto* entry = indexes_->pose_of.find_entry(token);
  if (entry == nullptr) return std::nullopt;
  return resolution_of(SoulEmoteToken{entry->first, entry->second},
                       indexes_->emotes_of.find_entry(entry->second));
}

void SoulEmoteCatalog::for_each_row(
    std::size_t first, std::size_t count,
    const std::function<bool(const SoulEmoteResolution&)>& row) const {
  const std::vector<SoulEmoteToken>& tokens = indexes_->tokens;
  if (first >= tokens.size()) return;
  count = std::min(count, tokens.size() - first);
  // In key order the texts lie scattered over the table's bytes: a batch's lookups start all their
  // memory reads before any of them waits, so the cache misses overlap instead of queueing.
  constexpr std::size_t kBatch = 32;
  std::array<std::string_view, kBatch> poses;
  std::array<const EmoteIndex::Entry*, kBatch> found;
  for (std::size_t done = 0; done < count; done += kBatch) {
    const std::size_t n = std::min(kBatch, count - done);
    const SoulEmoteToken* entries = tokens.data() + first + done;
    for (std::size_t j = 0; j < n; ++j) {
      poses[j] = entries[j].pose;
      __builtin_prefetch(entries[j].token.data());
    }
    indexes_->emotes_of.find_batch(
        std::span(poses).first(n), std::span(found).first(n),
        [](const EmoteIndex::Entry& e) { __builtin_prefetch(e.second.other_emote.data()); });
    for (std::size_t j = 0; j < n; ++j) {
      if (!row(resolution_of(entries[j], found[j]))) return;
    }
  }
}

}  // namespace quillmoor::content
