// Fixed-width unsigned integers to and from bytes in a stated byte order, whatever the host's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillmoor::dat {

// The `width` bytes at `p` (at most 8) as a little-endian number.
inline std::uint64_t load_le(const std::byte* p, std::size_t width) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::to_integer<std::uint64_t>(p[i]) << (8 * i);
  return v;
}
inline std::uint16_t load_le16(const std::byte* p) noexcept {
  return static_cast<std::uint16_t>(load_le(p, 2));
}
inline std::uint32_t load_le32(const std::byte* p) noexcept {
  return static_cast<std::uint32_t>(load_le(p, 4));
}
inline std::uint64_t load_le64(const std::byte* p) noexcept { return load_le(p, 8); }

// The 8 bytes at `p` as a big-endian number: the first byte is the most significant.
inline std::uint64_t load_be64(const char* p) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// Writes the low `width` bytes of `v` (at most 8) at `p`, least significant first.
inline void store_le(char* p, std::uint64_t v, std::size_t width) noexcept {
  for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Appends the low `width` bytes of `v` (at most 8), least significant first.
inline void append_le(std::string& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace quillmoor::dat
