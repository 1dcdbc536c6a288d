// Owner of decoded texts: the source bytes (texts that decode to themselves are views into them)
// plus blocks for texts that decoding changed.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "quillmoor_dat/byte_buffer.h"

namespace quillmoor::dat {

// Views handed out stay valid, unmoved, for the store's whole life. Not copyable. Blocks are 64 KiB
// (a larger request gets a block of its own) and are never zero-filled.
class TextStore {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;

  TextStore() = default;
  explicit TextStore(ByteBuffer source) : source_(std::move(source)) {}
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;

  std::span<const std::byte> source() const noexcept { return source_.span(); }
  // Room for n bytes that the caller fills at once; stays valid as long as the store.
  char* allocate(std::size_t n);
  // Gives back the unused tail of the last allocate() (the caller wrote fewer bytes).
  void shrink_last(std::size_t unused) noexcept;
  // A copy of `text` owned by the store.
  std::string_view keep(std::string_view text);
  // Blocks made so far (tests check that a failed read made none).
  std::size_t block_count() const noexcept { return blocks_.size(); }

 private:
  ByteBuffer source_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cursor_ = nullptr;
  std::size_t left_ = 0;
  bool last_in_block_ = false;  // the last allocate() came from cursor_, so its tail can go back
};

}  // namespace quillmoor::dat
