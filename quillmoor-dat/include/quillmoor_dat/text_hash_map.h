// Open-addressing hash map from text views to small values, sized once for a declared count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmoor::dat {

// Keys are views whose memory the owner of the map keeps alive (a TextStore). Inserting an existing
// key replaces its value. Iteration order carries no meaning.
template <typename V>
class TextHashMap {
 public:
  using Entry = std::pair<std::string_view, V>;

  TextHashMap() = default;
  // Room for `expected` entries without growing.
  explicit TextHashMap(std::size_t expected);

  void insert_or_assign(std::string_view key, V value);
  const V* find(std::string_view key) const noexcept;
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Visits every entry as (key, value).
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (used_[i]) f(slots_[i].first, slots_[i].second);
  }

 private:
  void grow();
  std::vector<Entry> slots_;
  std::vector<std::uint8_t> used_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
};

}  // namespace quillmoor::dat

#include "quillmoor_dat/text_hash_map_impl.h"
