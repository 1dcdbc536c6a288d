// Open-addressing hash map from texts of a TextStore to small values, with room fixed when made.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "memory/arena.h"
#include "table/text_store.h"

namespace quillmoor::dat {

namespace text_hash_detail {

// Host-order loads: the hash only has to agree with itself within one process.
inline std::uint64_t load64(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint64_t load32(const char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// 64x64 -> 128 multiply, folded: one instruction on the hosts we build for, and every input bit
// reaches the low bits the table indexes with.
inline std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}

inline constexpr std::uint64_t kP0 = 0xa0761d6478bd642full;
inline constexpr std::uint64_t kP1 = 0xe7037ed1a0b428dbull;
inline constexpr std::uint64_t kP2 = 0x8ebc6af09c88c6e3ull;

}  // namespace text_hash_detail

// The hash the maps use: a multiply-fold over 8-byte words. Not stable across builds or hosts.
inline std::uint64_t hash_text(std::string_view text) noexcept {
  using namespace text_hash_detail;
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t seed = kP0 ^ n;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n <= 16) {
    // Overlapping loads cover every length without a byte loop.
    if (n >= 8) {
      a = load64(p);
      b = load64(p + n - 8);
    } else if (n >= 4) {
      a = load32(p);
      b = load32(p + n - 4);
    } else if (n > 0) {
      a = static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16 |
          static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
          static_cast<unsigned char>(p[n - 1]);
    }
  } else {
    while (n > 16) {
      seed = fold_mul(load64(p) ^ kP1, load64(p + 8) ^ seed);
      p += 16;
      n -= 16;
    }
    a = load64(p + n - 16);
    b = load64(p + n - 8);
  }
  return fold_mul(kP1 ^ text.size(), fold_mul(a ^ kP1, b ^ seed) ^ kP2);
}

// Keys are refs into a TextStore, which every call that compares keys is given. Inserting an
// existing key replaces its value. Entries keep their first insertion's order.
//
// Entries live densely in one array; the probe table holds 4-byte slots (a hash tag above the entry
// index), so a table for 65,535 keys stays at 512 KiB and probing stays in cache. Both arrays come
// from an arena, sized once for the most entries the map will ever hold; the map never grows.
template <typename V>
class TextHashMap {
 public:
  struct Entry {
    TextRef key;
    V value;
  };

  TextHashMap() = default;  // no room: finds nothing, inserts nothing
  // Room for `capacity` entries, taken from `arena`; nothing when the arena cannot hold it.
  static std::optional<TextHashMap> in(Arena& arena, std::size_t capacity) noexcept;
  // The arena bytes in() takes for `capacity` entries.
  static constexpr std::size_t room_for(std::size_t capacity) noexcept {
    return Arena::room_for<Entry>(capacity) + Arena::room_for<std::uint32_t>(slot_count(capacity));
  }

  // Inserts `key`, whose text is `key_text`, or replaces the value of the equal key. False, with
  // nothing changed, when the map already holds as many entries as it has room for.
  [[nodiscard]] bool insert_or_assign(TextRef key, std::string_view key_text, V value,
                                      const TextStore& texts) noexcept {
    return insert_or_assign(key, key_text, hash_text(key_text), value, texts);
  }
  // The same, `hash` being hash_text(key_text).
  [[nodiscard]] bool insert_or_assign(TextRef key, std::string_view key_text, std::uint64_t hash,
                                      V value, const TextStore& texts) noexcept;
  // Requests the memory an insert or find of a key of `hash` reads first: its slot, which lies
  // anywhere in the table.
  void prefetch_slot(std::uint64_t hash) const noexcept {
    if (slots_ != nullptr) __builtin_prefetch(&slots_[static_cast<std::size_t>(hash) & mask_], 1);
  }
  const Entry* find(std::string_view key, const TextStore& texts) const noexcept {
    return find(key, hash_text(key), texts);
  }
  // find() of each of `keys` into the same place of `out` (null when absent), with the memory
  // reads of the lookups overlapped instead of waiting on each other: every slot, entry and key of
  // the batch is requested before any key is compared. `touch(entry)` is called for each entry that
  // is likely a match, to request memory its value points to.
  template <typename Touch>
  void find_batch(std::span<const std::string_view> keys, std::span<const Entry*> out,
                  const TextStore& texts, Touch&& touch) const noexcept;
  void find_batch(std::span<const std::string_view> keys, std::span<const Entry*> out,
                  const TextStore& texts) const noexcept {
    find_batch(keys, out, texts, [](const Entry&) {});
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // In first-insertion order.
  std::span<const Entry> entries() const noexcept { return {entries_, size_}; }

 private:
  static constexpr std::size_t kBatch = 32;  // lookups in flight at once in find_batch

  // At most one half full: probe runs stay short.
  static constexpr std::size_t slot_count(std::size_t capacity) noexcept {
    return std::bit_ceil(capacity < 4 ? std::size_t{8} : capacity * 2);
  }
  std::uint32_t tag_of(std::uint64_t hash) const noexcept {
    return static_cast<std::uint32_t>(hash >> (32 + index_bits_));
  }
  void prefetch(std::uint64_t hash) const noexcept;
  // The entry most likely to be the match for `hash` (first slot with its tag), without comparing
  // keys. Null when no slot carries the tag.
  const Entry* likely_entry(std::uint64_t hash) const noexcept;
  const Entry* find(std::string_view key, std::uint64_t hash,
                    const TextStore& texts) const noexcept;

  Entry* entries_ = nullptr;        // in the arena
  std::uint32_t* slots_ = nullptr;  // in the arena; 0 = empty, else the tag above (entry index + 1)
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t mask_ = 0;  // slot count - 1; the count is a power of two
  int index_bits_ = 0;    // bits of a slot below its tag
};

template <typename V>
std::optional<TextHashMap<V>> TextHashMap<V>::in(Arena& arena, std::size_t capacity) noexcept {
  TextHashMap map;
  map.index_bits_ = std::bit_width(capacity);
  if (map.index_bits_ > 24) return std::nullopt;  // the tag needs bits of its own
  const std::size_t slots = slot_count(capacity);
  // Entries are written only as keys come, which repeated keys may never fill: not committed ahead.
  map.entries_ = arena.take_array<Entry>(capacity, 0);
  map.slots_ = arena.take_array<std::uint32_t>(slots);
  if (map.entries_ == nullptr || map.slots_ == nullptr) return std::nullopt;
  std::memset(map.slots_, 0, slots * sizeof(std::uint32_t));  // zero means empty
  map.capacity_ = capacity;
  map.mask_ = slots - 1;
  return map;
}

template <typename V>
bool TextHashMap<V>::insert_or_assign(TextRef key, std::string_view key_text, std::uint64_t hash,
                                      V value, const TextStore& texts) noexcept {
  if (slots_ == nullptr) return false;
  const std::uint32_t tag = tag_of(hash);
  std::size_t at = static_cast<std::size_t>(hash) & mask_;
  for (;;) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) break;
    if (slot >> index_bits_ == tag) {
      Entry& e = entries_[(slot & ((1u << index_bits_) - 1)) - 1];
      if (texts.view(e.key) == key_text) {
        e.value = value;
        return true;
      }
    }
    at = (at + 1) & mask_;
  }
  if (size_ == capacity_) return false;
  slots_[at] = tag << index_bits_ | static_cast<std::uint32_t>(size_ + 1);
  entries_[size_++] = Entry{key, value};
  return true;
}

template <typename V>
void TextHashMap<V>::prefetch(std::uint64_t hash) const noexcept {
  if (slots_ == nullptr) return;
  const std::uint32_t slot = slots_[static_cast<std::size_t>(hash) & mask_];
  if (slot != 0) __builtin_prefetch(&entries_[(slot & ((1u << index_bits_) - 1)) - 1]);
}

template <typename V>
const typename TextHashMap<V>::Entry* TextHashMap<V>::likely_entry(
    std::uint64_t hash) const noexcept {
  if (slots_ == nullptr) return nullptr;
  const std::uint32_t tag = tag_of(hash);
  for (std::size_t at = static_cast<std::size_t>(hash) & mask_;; at = (at + 1) & mask_) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) return nullptr;
    if (slot >> index_bits_ == tag) return &entries_[(slot & ((1u << index_bits_) - 1)) - 1];
  }
}

template <typename V>
const typename TextHashMap<V>::Entry* TextHashMap<V>::find(std::string_view key, std::uint64_t hash,
                                                           const TextStore& texts) const noexcept {
  if (slots_ == nullptr) return nullptr;
  const std::uint32_t tag = tag_of(hash);
  for (std::size_t at = static_cast<std::size_t>(hash) & mask_;; at = (at + 1) & mask_) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) return nullptr;
    if (slot >> index_bits_ == tag) {
      const Entry& e = entries_[(slot & ((1u << index_bits_) - 1)) - 1];
      if (texts.view(e.key) == key) return &e;
    }
  }
}

template <typename V>
template <typename Touch>
void TextHashMap<V>::find_batch(std::span<const std::string_view> keys, std::span<const Entry*> out,
                                const TextStore& texts, Touch&& touch) const noexcept {
  std::uint64_t hashes[kBatch];
  for (std::size_t done = 0; done < keys.size(); done += kBatch) {
    const std::size_t n = std::min(kBatch, keys.size() - done);
    const std::string_view* batch = keys.data() + done;
    for (std::size_t j = 0; j < n; ++j) {
      hashes[j] = hash_text(batch[j]);
      prefetch(hashes[j]);
    }
    for (std::size_t j = 0; j < n; ++j) {
      if (const Entry* e = likely_entry(hashes[j])) {
        __builtin_prefetch(texts.view(e->key).data());
        touch(*e);
      }
    }
    for (std::size_t j = 0; j < n; ++j) out[done + j] = find(batch[j], hashes[j], texts);
  }
}

}  // namespace quillmoor::dat
