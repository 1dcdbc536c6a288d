// Template bodies of TextHashMap; included from text_hash_map.h only.
#pragma once

#include <bit>
#include <cstring>
#include <limits>

namespace quillmoor::dat {

namespace text_hash_detail {

// Host-order loads: the hash only has to agree with itself within one process.
inline std::uint64_t load64(const char* p) noexcept {
  std::uint64_t v;
  // memcpy because the text can start at any address; a cast and dereference would need eight-byte
  // alignment.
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
  // A zero operand makes the whole result zero, so hash_text xors a constant or the seed into its
  // operands first.
  const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}

inline constexpr std::uint64_t kP0 = 0xa0761d6478bd642full;
inline constexpr std::uint64_t kP1 = 0xe7037ed1a0b428dbull;
inline constexpr std::uint64_t kP2 = 0x8ebc6af09c88c6e3ull;

}  // namespace text_hash_detail

inline std::uint64_t hash_text(std::string_view text) noexcept {
  using namespace text_hash_detail;
  const char* p = text.data();
  std::size_t n = text.size();
  // The length goes into the seed because short texts can load alike: "a" and "aaa" both give
  // three equal bytes below.
  std::uint64_t seed = kP0 ^ n;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n <= 16) {
    // Overlapping loads cover every length without a byte loop.
    if (n >= 8) {
      a = load64(p);
      b = load64(p + n - 8);
    } else if (n >= 4) {
      // For n = 5 this reads bytes 0 to 3 and then 1 to 4, never past the end.
      a = load32(p);
      b = load32(p + n - 4);
    } else if (n > 0) {
      // One byte gives the same value three times, two give p[0], p[1], p[1]. Empty text loads
      // nothing, so a null data pointer is never read.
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
    // The loop leaves n between 1 and 16 with at least 16 bytes behind p, so these loads may reach
    // back. A 17-byte text runs one round, then loads bytes 1 to 8 and 9 to 16.
    a = load64(p + n - 16);
    b = load64(p + n - 8);
  }
  // text.size(), because n has been counted down by now.
  return fold_mul(kP1 ^ text.size(), fold_mul(a ^ kP1, b ^ seed) ^ kP2);
}

template <typename V>
TextHashMap<V>::TextHashMap(std::size_t expected) {
  // Up to this count entries_ does not reallocate, so pointers from find and find_entry stay
  // valid; inserts beyond it can move the entries.
  entries_.reserve(expected);
  // Load at most one half: probe runs stay short and the table never grows while filling.
  rebuild(std::bit_ceil(expected < 4 ? std::size_t{8} : expected * 2));
}

// The capacity must be a power of two, or mask_ would skip slots. Entries keep their indices; only
// the slots are filled again.
template <typename V>
void TextHashMap<V>::rebuild(std::size_t capacity) {
  slots_.assign(capacity, 0);  // zero means empty
  mask_ = capacity - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) place(hash_text(entries_[i].first), i);
}

// Compares no keys, so the key must not have a slot yet. At least one slot must be free, or the
// probe never ends.
template <typename V>
void TextHashMap<V>::place(std::uint64_t hash, std::size_t index) noexcept {
  std::size_t at = static_cast<std::size_t>(hash) & mask_;
  while (slots_[at] != 0) at = (at + 1) & mask_;
  // Storing index + 1 keeps a used slot nonzero even for entry 0 with a zero tag.
  slots_[at] = (hash & 0xFFFFFFFF00000000ull) | (static_cast<std::uint64_t>(index) + 1);
}

template <typename V>
void TextHashMap<V>::insert_or_assign(std::string_view key, V value) {
  // Only a map that was not sized for its contents grows; entry indices must fit the slot's 32 bits.
  if (slots_.empty() || (entries_.size() + 1) * 2 > slots_.size())
    rebuild(slots_.empty() ? 8 : slots_.size() * 2);
  const std::uint64_t hash = hash_text(key);
  // The tag is the hash's high half while the low bits pick the slot, so neighbours in a probe run
  // usually differ in tag.
  const std::uint64_t tag = hash & 0xFFFFFFFF00000000ull;
  std::size_t at = static_cast<std::size_t>(hash) & mask_;
  for (;;) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) break;
    if ((slot & 0xFFFFFFFF00000000ull) == tag) {
      Entry& e = entries_[static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1];
      if (e.first == key) {
        // The first inserted view stays as the key, so its memory must outlive this replacement
        // too.
        e.second = std::move(value);
        return;
      }
    }
    at = (at + 1) & mask_;
  }
  // The size before the append is the new entry's index: the third entry stores 3 and is read back
  // as index 2.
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
  // A default-constructed map has no slots, and a mask of 0 would still index slot 0.
  if (slots_.empty()) return;
  const std::uint64_t slot = slots_[static_cast<std::size_t>(hash) & mask_];
  if (slot != 0) __builtin_prefetch(&entries_[static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1]);
}

template <typename V>
const typename TextHashMap<V>::Entry* TextHashMap<V>::likely_entry(std::uint64_t hash) const noexcept {
  if (slots_.empty()) return nullptr;
  const std::uint64_t tag = hash & 0xFFFFFFFF00000000ull;
  // Ends at an empty slot, which exists because at most half are used.
  for (std::size_t at = static_cast<std::size_t>(hash) & mask_;; at = (at + 1) & mask_) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) return nullptr;
    if ((slot & 0xFFFFFFFF00000000ull) == tag) return &entries_[static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1];
  }
}

// The hash must be hash_text(key); any other starts the probe elsewhere and can miss a stored key.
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
      // Equal tags do not prove equal keys, so a mismatch here probes on.
      if (e.first == key) return &e;
    }
    at = (at + 1) & mask_;
  }
}

}  // namespace quillmoor::dat
