#include "table/text_store.h"

#include <cerrno>
#include <cstring>
#include <functional>

#include "quillmoor_dat/client_text.h"

namespace quillmoor::dat {

tl::expected<void, IoError> TextStore::reserve(std::size_t bytes, std::size_t dense) {
  // Every byte of the source and the arena must have an offset a ref can hold.
  constexpr std::uint64_t kOffsets = std::uint64_t{1} << (64 - TextRef::kSizeBits);
  if (bytes_.size() > kOffsets || bytes > kOffsets - bytes_.size()) {
    return tl::make_unexpected(IoError::from_errno(ENOMEM));
  }
  auto arena = Arena::reserve(bytes, dense);
  if (!arena) return tl::make_unexpected(std::move(arena.error()));
  arena_ = std::move(*arena);
  return {};
}

TextRef TextStore::ref(std::string_view text) const noexcept {
  if (text.empty()) return TextRef();
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  const std::byte* source = bytes_.data();
  // Ordered comparison of unrelated pointers is only defined through std::less.
  if (std::less_equal<>{}(source, p) && std::less<>{}(p, source + bytes_.size())) {
    return TextRef(static_cast<std::uint64_t>(p - source), text.size());
  }
  return TextRef(bytes_.size() + static_cast<std::uint64_t>(p - arena_.base()), text.size());
}

std::optional<std::string_view> TextStore::decode(std::string_view stored) noexcept {
  if (const auto same = unchanged_client_text(stored)) return same;
  const std::size_t room = max_decoded_size(stored.size());
  // A decode writes as many bytes as were stored (less a byte order mark), or half as many from
  // UTF-16: only those are committed ahead, so the room it gives back below was never committed.
  char* out = static_cast<char*>(arena_.take_bound(room, 1, stored.size()));
  if (out == nullptr) return std::nullopt;
  const std::size_t written = decode_client_text_into(stored, out);
  shrink_last(room - written);
  return std::string_view(out, written);
}

std::optional<std::string_view> TextStore::keep(std::string_view text) noexcept {
  if (text.empty()) return std::string_view();
  char* out = allocate(text.size());
  if (out == nullptr) return std::nullopt;
  std::memcpy(out, text.data(), text.size());
  return std::string_view(out, text.size());
}

}  // namespace quillmoor::dat
