#include "quillmoor_dat/internal/text_store.h"

#include <cstring>

namespace quillmoor::dat {

char* TextStore::allocate(std::size_t n) {
  if (n <= left_) {
    char* out = cursor_;
    cursor_ += n;
    left_ -= n;
    last_in_block_ = true;
    return out;
  }
  // A request over a quarter block gets its own block, so the current block's tail is not wasted.
  if (n > kBlockSize / 4) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(n));
    last_in_block_ = false;
    return blocks_.back().get();
  }
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
  cursor_ = blocks_.back().get() + n;
  left_ = kBlockSize - n;
  last_in_block_ = true;
  return blocks_.back().get();
}

void TextStore::shrink_last(std::size_t unused) noexcept {
  if (!last_in_block_) return;  // a block of its own: the tail stays unused
  cursor_ -= unused;
  left_ += unused;
  last_in_block_ = false;
}

std::string_view TextStore::keep(std::string_view text) {
  if (text.empty()) return {};
  char* out = allocate(text.size());
  std::memcpy(out, text.data(), text.size());
  return {out, text.size()};
}

}  // namespace quillmoor::dat
