// Owner of decoded texts: the source bytes (texts that decode to themselves are parts of them) plus
// an arena for texts that decoding changed and for the tables built over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "quillmoor_dat/byte_buffer.h"
#include "memory/arena.h"
#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

// Where a text lies in its TextStore: 8 bytes where a view takes 16, so that the tables over a
// store's texts stay small. A default-made ref is the empty text.
class TextRef {
 public:
  static constexpr int kSizeBits = 24;
  static constexpr std::size_t kMaxSize =
      (std::size_t{1} << kSizeBits) - 1;  // a decoded table text is under 200 KB

  constexpr TextRef() noexcept = default;
  constexpr std::uint64_t offset() const noexcept { return bits_ >> kSizeBits; }
  constexpr std::size_t size() const noexcept { return static_cast<std::size_t>(bits_ & kMaxSize); }

 private:
  friend class TextStore;
  constexpr TextRef(std::uint64_t offset, std::size_t size) noexcept
      : bits_(offset << kSizeBits | size) {}
  std::uint64_t bits_ = 0;
};

// Offsets below the source's size are in the source, the rest in the arena. Neither moves, so views
// and refs stay valid, unmoved, for the store's whole life. Not copyable. The arena is reserved
// once, up to a bound, and committed only as it is written.
class TextStore {
 public:
  TextStore() = default;
  explicit TextStore(ByteBuffer source) noexcept
      : source_(std::move(source)), bytes_(source_.span()) {}
  // A store over bytes whose owner comes later (adopt()): bytes still being written.
  explicit TextStore(std::span<const std::byte> source) noexcept : bytes_(source) {}
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;

  // Reserves the arena: room for `bytes` bytes of changed texts and tables (Arena::room_for), the
  // first `dense` of them for the tables (Arena::reserve). Once, before anything is allocated. The
  // error: the system has no room (ENOMEM), also when source and arena together would pass the
  // 2^40 bytes a ref can address.
  [[nodiscard]] tl::expected<void, IoError> reserve(std::size_t bytes,
                                                    std::size_t dense = SIZE_MAX);

  std::span<const std::byte> source() const noexcept { return bytes_; }
  // Takes over the owner of the bytes the store was made over, which holds exactly them.
  void adopt(ByteBuffer owner) noexcept { source_ = std::move(owner); }
  Arena& arena() noexcept { return arena_; }

  std::string_view view(TextRef ref) const noexcept {
    const std::uint64_t at = ref.offset();
    const auto* p = at < bytes_.size() ? bytes_.data() + at : arena_.base() + (at - bytes_.size());
    return {reinterpret_cast<const char*>(p), ref.size()};
  }
  // The ref of `text`: a part of the source, or of a text this store allocated, at most
  // TextRef::kMaxSize bytes.
  TextRef ref(std::string_view text) const noexcept;

  // Room for n bytes that the caller fills at once; null when the reservation is used up.
  char* allocate(std::size_t n) noexcept { return static_cast<char*>(arena_.take(n, 1)); }
  // Gives back the unused tail of the last allocate() (the caller wrote fewer bytes).
  void shrink_last(std::size_t unused) noexcept { arena_.give_back(unused); }
  // The decode of stored client text (client_text.h) as a view: a part of `stored` itself when the
  // text decodes to its own bytes, otherwise a decode written into the store. Nothing when the
  // reservation cannot take max_decoded_size(stored.size()) more bytes, or the system has no memory
  // to commit them.
  std::optional<std::string_view> decode(std::string_view stored) noexcept;
  // A copy of `text` owned by the store; nothing when the reservation is used up.
  std::optional<std::string_view> keep(std::string_view text) noexcept;

 private:
  ByteBuffer source_;
  std::span<const std::byte> bytes_;  // the source's
  Arena arena_;
};

}  // namespace quillmoor::dat
