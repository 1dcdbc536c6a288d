// Namespace labels, held in their 32-byte stored form.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "quillmoor_dat/dat_error.h"

namespace quillmoor::dat {

inline constexpr std::size_t kNamespaceSize = 32;

// 1 to 32 bytes of UTF-8 without a zero byte, zero-padded to 32. A plain inline value; equality and
// order are one 32-byte comparison, which equals bytewise label order since the padding is zero.
class ResourceNamespace {
 public:
  using Bytes = std::array<std::byte, kNamespaceSize>;

  // From a label: checks, in order, empty, longer than 32 bytes, contains a zero byte, not UTF-8.
  [[nodiscard]] static DatResult<ResourceNamespace> create(std::string_view label);
  // Validates a stored namespace field: zero padding, not empty, UTF-8.
  [[nodiscard]] static DatResult<ResourceNamespace> from_bytes(const Bytes& bytes);

  // The label: the bytes before the first zero, or all 32.
  std::string_view as_str() const noexcept;
  const Bytes& bytes() const noexcept { return bytes_; }

  friend bool operator==(const ResourceNamespace& a, const ResourceNamespace& b) noexcept {
    return std::memcmp(a.bytes_.data(), b.bytes_.data(), kNamespaceSize) == 0;
  }
  friend std::strong_ordering operator<=>(const ResourceNamespace& a,
                                          const ResourceNamespace& b) noexcept {
    return std::memcmp(a.bytes_.data(), b.bytes_.data(), kNamespaceSize) <=> 0;
  }

 private:
  explicit ResourceNamespace(const Bytes& bytes) noexcept : bytes_(bytes) {}
  Bytes bytes_;
};

// A resource's key as messages and listings write it: "label:0x0000002A".
std::string key_text(std::string_view label, std::uint32_t file_id);

}  // namespace quillmoor::dat
