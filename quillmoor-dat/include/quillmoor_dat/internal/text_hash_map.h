// Open-addressing hash map from text views to small values, sized once for a declared count.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmoor::dat {

// Keys are views whose memory the owner of the map keeps alive (a TextStore). Inserting an existing
// key replaces its value. Iteration order carries no meaning (it is first-insertion order today).
//
// Entries live densely in one flat array; the probe table holds only 8-byte slots (a hash tag and an
// entry index), so a table for 65,535 keys stays about 1 MiB and probing stays in cache.
template <typename V>
class TextHashMap {
 public:
  using Entry = std::pair<std::string_view, V>;

  TextHashMap() = default;
  // Room for `expected` entries without growing.
  explicit TextHashMap(std::size_t expected);

  void insert_or_assign(std::string_view key, V value);
  const V* find(std::string_view key) const noexcept;
  // The stored (key, value), whose key view is the one inserted.
  const Entry* find_entry(std::string_view key) const noexcept;
  // find_entry() of each of `keys` into the same place of `out` (null when absent), with the memory
  // reads of the lookups overlapped instead of waiting on each other: every slot, entry and key of
  // the batch is requested before any key is compared. `touch(entry)` is called for each entry that
  // is likely a match, to request memory its value points to.
  template <typename Touch>
  void find_batch(std::span<const std::string_view> keys, std::span<const Entry*> out,
                  Touch&& touch) const noexcept;
  void find_batch(std::span<const std::string_view> keys, std::span<const Entry*> out) const noexcept {
    find_batch(keys, out, [](const Entry&) {});
  }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  // Visits every entry as (key, value).
  template <typename F>
  void for_each(F&& f) const {
    for (const Entry& e : entries_) f(e.first, e.second);
  }
  typename std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
  typename std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }

 private:
  static constexpr std::size_t kBatch = 32;  // lookups in flight at once in find_batch

  void prefetch(std::uint64_t hash) const noexcept;
  // The entry most likely to be the match for `hash` (first slot with its tag), without comparing
  // keys. Nothing when no slot carries the tag.
  const Entry* likely_entry(std::uint64_t hash) const noexcept;
  const Entry* find_entry(std::string_view key, std::uint64_t hash) const noexcept;
  void rebuild(std::size_t capacity);
  void place(std::uint64_t hash, std::size_t index) noexcept;

  std::vector<Entry> entries_;
  // 0 = empty; otherwise the hash's high 32 bits above (entry index + 1) in the low 32 bits.
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;  // slots_.size() - 1; slots_.size() is a power of two
};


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

template <typename V>
TextHashMap<V>::TextHashMap(std::size_t expected) {
  entries_.reserve(expected);
  // Load at most one half: probe runs stay short and the table never grows while filling.
  rebuild(std::bit_ceil(expected < 4 ? std::size_t{8} : expected * 2));
}

template <typename V>
void TextHashMap<V>::rebuild(std::size_t capacity) {
  slots_.assign(capacity, 0);  // zero means empty
  mask_ = capacity - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) place(hash_text(entries_[i].first), i);
}

template <typename V>
void TextHashMap<V>::place(std::uint64_t hash, std::size_t index) noexcept {
  std::size_t at = static_cast<std::size_t>(hash) & mask_;
  while (slots_[at] != 0) at = (at + 1) & mask_;
  slots_[at] = (hash & 0xFFFFFFFF00000000ull) | (static_cast<std::uint64_t>(index) + 1);
}

template <typename V>
void TextHashMap<V>::insert_or_assign(std::string_view key, V value) {
  // Only a map that was not sized for its contents grows; entry indices must fit the slot's 32 bits.
  if (slots_.empty() || (entries_.size() + 1) * 2 > slots_.size()) {
    rebuild(slots_.empty() ? 8 : slots_.size() * 2);
  }
  const std::uint64_t hash = hash_text(key);
  const std::uint64_t tag = hash & 0xFFFFFFFF00000000ull;
  std::size_t at = static_cast<std::size_t>(hash) & mask_;
  for (;;) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) break;
    if ((slot & 0xFFFFFFFF00000000ull) == tag) {
      Entry& e = entries_[static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1];
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    }
    at = (at + 1) & mask_;
  }
  slots_[at] = tag | (static_cast<std::uint64_t>(entries_.size()) + 1);
  entries_.emplace_back(key, std::move(value));
}

template <typename V>
const V* TextHashMap<V>::find(std::string_view key) const noexcept {
  const Entry* e = find_entry(key);
  return e == nullptr ? nullptr : &e->second;
}

template <typename V>
const typename TextHashMap<V>::Entry* TextHashMap<V>::find_entry(std::string_view key) const noexcept {
  return find_entry(key, hash_text(key));
}

template <typename V>
void TextHashMap<V>::prefetch(std::uint64_t hash) const noexcept {
  if (slots_.empty()) return;
  const std::uint64_t slot = slots_[static_cast<std::size_t>(hash) & mask_];
  if (slot != 0) __builtin_prefetch(&entries_[static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1]);
}

template <typename V>
const typename TextHashMap<V>::Entry* TextHashMap<V>::likely_entry(std::uint64_t hash) const noexcept {
  if (slots_.empty()) return nullptr;
  const std::uint64_t tag = hash & 0xFFFFFFFF00000000ull;
  for (std::size_t at = static_cast<std::size_t>(hash) & mask_;; at = (at + 1) & mask_) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) return nullptr;
    if ((slot & 0xFFFFFFFF00000000ull) == tag) return &entries_[static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1];
  }
}

template <typename V>
const typename TextHashMap<V>::Entry* TextHashMap<V>::find_entry(std::string_view key,
                                                                 std::uint64_t hash) const noexcept {
  if (slots_.empty()) return nullptr;
  const std::uint64_t tag = hash & 0xFFFFFFFF00000000ull;
  std::size_t at = static_cast<std::size_t>(hash) & mask_;
  for (;;) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) return nullptr;
    if ((slot & 0xFFFFFFFF00000000ull) == tag) {
      const Entry& e = entries_[static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1];
      if (e.first == key) return &e;
    }
    at = (at + 1) & mask_;
  }
}

template <typename V>
template <typename Touch>
void TextHashMap<V>::find_batch(std::span<const std::string_view> keys, std::span<const Entry*> out,
                                Touch&& touch) const noexcept {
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
        __builtin_prefetch(e->first.data());
        touch(*e);
      }
    }
    for (std::size_t j = 0; j < n; ++j) out[done + j] = find_entry(batch[j], hashes[j]);
  }
}

}  // namespace quillmoor::dat
