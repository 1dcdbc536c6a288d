#include "quillmoor_content/soul_emote.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "quillmoor_content/repository.h"
#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/layered_resolver.h"

namespace quillmoor::content {
namespace {

constexpr dat::ResourceKey kChatPoseTableKey{"eor/portal", 0x0E000007};
constexpr std::string_view kChatPoseTableDescription = "chat pose table";
constexpr std::string_view kCatalogReadFailed = "failed to load chat pose table for soul emote catalog";

// The first 8 bytes of a key as a big-endian word, zero-padded. Ordering by it never contradicts
// the bytewise order of whole keys, so the sort orders integers and reads the texts only on a tie.
std::uint64_t key_prefix(std::string_view key) noexcept {
  if (key.size() >= 8) {
    std::uint64_t word;
    std::memcpy(&word, key.data(), 8);
    return __builtin_bswap64(word);  // little-endian host: the first byte becomes the most significant
  }
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < key.size(); ++i) word |= std::uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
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
    if (!items.empty() && counts[(items.front().prefix >> shift) & 0xFFFF] == items.size()) continue;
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
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(lo), order.begin() + static_cast<std::ptrdiff_t>(hi),
                [&](const Keyed& a, const Keyed& b) { return entries[a.index].first < entries[b.index].first; });
    }
    lo = hi;
  }
  std::vector<decltype(make(entries->first, entries->second))> sorted;
  sorted.reserve(order.size());
  for (const Keyed& k : order) sorted.push_back(make(entries[k.index].first, entries[k.index].second));
  return sorted;
}

// The resolution of a token entry whose pose lookup gave `emotes` (null: the pose is absent).
SoulEmoteResolution resolution_of(const SoulEmoteToken& entry,
                                  const dat::TextHashMap<dat::ChatEmoteData>::Entry* emotes) {
  SoulEmoteResolution out{entry.token, entry.pose, std::nullopt, std::nullopt};
  if (emotes != nullptr) {
    out.my_emote = emotes->second.my_emote;
    out.other_emote = emotes->second.other_emote;
  }
  return out;
}

}  // namespace

SoulEmoteCatalog::SoulEmoteCatalog(dat::TextHashMap<std::string_view> pose_of,
                                   dat::TextHashMap<dat::ChatEmoteData> emotes_of,
                                   std::shared_ptr<const dat::TextStore> texts)
    : pose_of_(std::move(pose_of)), emotes_of_(std::move(emotes_of)), texts_(std::move(texts)) {
  tokens_ = sorted_by_key(pose_of_, [](std::string_view token, std::string_view pose) {
    return SoulEmoteToken{token, pose};
  });
}

std::span<const SoulEmotePose> SoulEmoteCatalog::poses() const {
  std::call_once(poses_->once, [this] {
    poses_->list = sorted_by_key(emotes_of_, [](std::string_view pose, const dat::ChatEmoteData& emotes) {
      return SoulEmotePose{pose, emotes.my_emote, emotes.other_emote};
    });
  });
  return poses_->list;
}

SoulEmoteCatalog::SoulEmoteCatalog(std::vector<SoulEmoteToken> tokens, std::vector<SoulEmotePose> poses,
                                   std::shared_ptr<const dat::TextStore> texts)
    : SoulEmoteCatalog(
          [&] {
            dat::TextHashMap<std::string_view> pose_of(tokens.size());
            for (const auto& t : tokens) pose_of.insert_or_assign(t.token, t.pose);
            return pose_of;
          }(),
          [&] {
            dat::TextHashMap<dat::ChatEmoteData> emotes_of(poses.size());
            for (const auto& p : poses) emotes_of.insert_or_assign(p.pose, dat::ChatEmoteData{p.my_emote, p.other_emote});
            return emotes_of;
          }(),
          std::move(texts)) {}

SoulEmoteCatalog SoulEmoteCatalog::from_table(dat::ChatPoseTable table) {
  return SoulEmoteCatalog(std::move(table.chat_pose_hash), std::move(table.chat_emote_hash), std::move(table.texts));
}

std::optional<SoulEmoteResolution> SoulEmoteCatalog::resolve(std::string_view token) const {
  const auto* entry = pose_of_.find_entry(token);
  if (entry == nullptr) return std::nullopt;
  return resolution_of(SoulEmoteToken{entry->first, entry->second}, emotes_of_.find_entry(entry->second));
}

void SoulEmoteCatalog::resolve_tokens(std::size_t first, std::span<SoulEmoteResolution> out) const {
  // In key order the texts lie scattered over the table's bytes. Each pass starts the memory reads
  // the next pass needs for the whole batch, so the cache misses overlap instead of queueing.
  constexpr std::size_t kBatch = 32;
  std::uint64_t hashes[kBatch];
  for (std::size_t done = 0; done < out.size(); done += kBatch) {
    const std::size_t n = std::min(kBatch, out.size() - done);
    const SoulEmoteToken* entries = tokens_.data() + first + done;
    for (std::size_t j = 0; j < n; ++j) {
      hashes[j] = dat::hash_text(entries[j].pose);
      emotes_of_.prefetch(hashes[j]);
    }
    for (std::size_t j = 0; j < n; ++j) {
      if (const auto* e = emotes_of_.likely_entry(hashes[j])) {
        __builtin_prefetch(e->first.data());
        __builtin_prefetch(e->second.other_emote.data());
      }
      __builtin_prefetch(entries[j].token.data());
    }
    for (std::size_t j = 0; j < n; ++j) {
      out[done + j] = resolution_of(entries[j], emotes_of_.find_entry(entries[j].pose, hashes[j]));
    }
  }
}

tl::expected<SoulEmoteCatalog, ChainError> ContentRepository::read_soul_emote_catalog() const {
  dat::ByteBuffer bytes;
  {
    const dat::LayeredResourceResolver resolver(sources_);
    if (!resolver.get_metadata_by_key(kChatPoseTableKey)) {
      return tl::make_unexpected(
          missing_asset_error(kChatPoseTableKey, kChatPoseTableDescription, origin_).context(std::string(kCatalogReadFailed)));
    }
    auto file = resolver.get_file_by_key(kChatPoseTableKey);
    if (!file) {
      return tl::make_unexpected(ChainError::from(file.error()).context(std::string(kCatalogReadFailed)));
    }
    bytes = std::move(*file);
  }

  // The table keeps the bytes as the owner of its texts; the catalog takes that owner over, so no
  // text is copied a second time.
  auto table = dat::decode_chat_pose_table(std::move(bytes));
  if (!table) {
    return tl::make_unexpected(ChainError::from(table.error())
                                   .context(fmt::format("failed to parse {}", kChatPoseTableDescription))
                                   .context(std::string(kCatalogReadFailed)));
  }

  return SoulEmoteCatalog::from_table(std::move(*table));
}

}  // namespace quillmoor::content
