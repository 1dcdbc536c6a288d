#include "quillmoor_dat/utf8.h"

#include <cstdint>
#include <cstring>

namespace quillmoor::dat {
namespace {

bool is_cont(std::uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// Length of the valid sequence at `i`, or the fault there. Mirrors the well-formed byte table of
// Unicode (table 3-7): the second byte's range depends on the first.
struct Step {
  std::size_t len;      // bytes of a valid sequence; 0 on a fault
  std::size_t bad_len;  // maximal subpart length on a fault; 0 when cut off by the end
};

Step step(std::string_view s, std::size_t i) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = at(i);
  if (b0 < 0x80) return {1, 0};
  std::size_t width = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1};
  }
  const std::size_t n = s.size();
  if (i + 1 >= n) return {0, 0};
  if (at(i + 1) < lo || at(i + 1) > hi) return {0, 1};
  for (std::size_t k = 2; k < width; ++k) {
    if (i + k >= n) return {0, 0};
    if (!is_cont(at(i + k))) return {0, k};
  }
  return {width, 0};
}

}  // namespace

std::size_t ascii_prefix(std::string_view bytes) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;  // byte order is irrelevant: only the high bits are looked at
    std::memcpy(&word, p + i, 8);
    if (word & kHighBits) break;
  }
  while (i < n && static_cast<std::uint8_t>(p[i]) < 0x80) ++i;
  return i;
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // ASCII runs are the common case; skip them in bulk without the table.
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      i += ascii_prefix(bytes.substr(i));
      continue;
    }
    const Step s = step(bytes, i);
    if (s.len == 0) {
      if (s.bad_len == 0) return Utf8Fault{i, std::nullopt};
      return Utf8Fault{i, s.bad_len};
    }
    i += s.len;
  }
  return std::nullopt;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  for_each_utf8_lossy_piece(bytes, [&](std::string_view piece) { out.append(piece); });
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

}  // namespace quillmoor::dat
