// Open-addressing hash map from text views to small values, sized once for a declared count.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // For lookups in batches: hash first, then prefetch, then find with the hash, so the memory
  // reads of many lookups overlap instead of waiting on each other.
  void prefetch(std::uint64_t hash) const noexcept;
  // The entry most likely to be the match for `hash` (first slot with its tag), without comparing
  // keys; for prefetching the key's and value's own memory. Nothing when no slot carries the tag.
  const Entry* likely_entry(std::uint64_t hash) const noexcept;
  const Entry* find_entry(std::string_view key, std::uint64_t hash) const noexcept;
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
  void rebuild(std::size_t capacity);
  void place(std::uint64_t hash, std::size_t index) noexcept;

  std::vector<Entry> entries_;
  // 0 = empty; otherwise the hash's high 32 bits above (entry index + 1) in the low 32 bits.
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;  // slots_.size() - 1; slots_.size() is a power of two
};

// The hash the maps use: a multiply-fold over 8-byte words. Not stable across builds or hosts.
inline std::uint64_t hash_text(std::string_view text) noexcept;

}  // namespace quillmoor::dat

#include "quillmoor_dat/text_hash_map_impl.h"
