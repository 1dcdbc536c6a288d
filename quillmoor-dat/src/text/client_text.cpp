// Client text: decoding by byte-order-mark sniffing, then windows-1252, UTF-8 or UTF-16 with every
// malformed sequence replaced by U+FFFD the way the WHATWG decoders do it; and the stored form.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "quillmoor_dat/client_text.h"
#include "quillmoor_dat/utf8.h"

namespace quillmoor::dat {
namespace {

using Encoding = ClientEncoding;

std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t word;  // byte order is irrelevant: only the high bits are looked at
  std::memcpy(&word, p, 8);
  return word;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// True when every byte is below 0x80. ORs whole words without an early exit: nearly every string
// passes, and the loop then has no branch to mispredict.
bool all_ascii(std::string_view s) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 8) {
    std::uint64_t acc = load_word(p + n - 8);  // the overlapping last word covers any tail
    for (std::size_t i = 0; i + 8 <= n; i += 8) acc |= load_word(p + i);
    return (acc & kHighBits) == 0;
  }
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc |= static_cast<std::uint8_t>(p[i]);
  return acc < 0x80;
}

char* put_code_point(char* out, std::uint32_t cp) noexcept {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | cp >> 6);
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | cp >> 12);
    *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | cp >> 18);
    *out++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

constexpr std::uint32_t kReplacementChar = 0xFFFD;

// windows-1252 bytes 0x80..0xFF as the WHATWG index maps them. The five bytes the code page leaves
// undefined (81, 8D, 8F, 90, 9D) map to the C1 controls of the same value.
// clang-format off
constexpr std::array<std::uint16_t, 128> kWindows1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,  // A8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,  // B8
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,  // C0
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  // C8
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,  // D0
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,  // D8
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,  // E0
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,  // E8
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,  // F0
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,  // F8
};
// clang-format on

// The same table already encoded, so a high byte costs one lookup and a 3-byte copy.
struct Utf8Bytes {
  std::array<char, 3> bytes;
  std::uint8_t size;
};
constexpr std::array<Utf8Bytes, 128> kWindows1252Utf8 = [] {
  std::array<Utf8Bytes, 128> out{};
  for (std::size_t i = 0; i < 128; ++i) {
    const std::uint32_t cp = kWindows1252[i];
    if (cp < 0x800) {
      out[i] = {{static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F)), 0}, 2};
    } else {
      out[i] = {{static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))},
                3};
    }
  }
  return out;
}();

// `in` from byte `done` on (bytes before it are known ASCII and already copied).
char* decode_windows1252(std::string_view in, std::size_t done, char* out) noexcept {
  const std::size_t n = in.size();
  std::size_t i = done;
  while (i < n) {
    while (i < n && static_cast<std::uint8_t>(in[i]) >= 0x80) {
      const Utf8Bytes& e = kWindows1252Utf8[static_cast<std::uint8_t>(in[i]) - 0x80];
      std::memcpy(out, e.bytes.data(), 3);  // room for 3 per input byte, so the spare byte is safe
      out += e.size;
      ++i;
    }
    const std::size_t run = ascii_prefix(in.substr(i));
    std::memcpy(out, in.data() + i, run);
    out += run;
    i += run;
  }
  return out;
}

char* decode_utf8_lossy(std::string_view in, char* out) noexcept {
  for_each_utf8_lossy_piece(in, [&](std::string_view piece) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  });
  return out;
}

// A lone surrogate, a high surrogate not followed by a low one, and a leftover odd byte each become
// one U+FFFD; the unit after an unpaired high surrogate is then decoded on its own.
template <bool kBigEndian>
char* decode_utf16(std::string_view in, char* out) noexcept {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[i]));
  };
  const std::size_t n = in.size();
  std::uint32_t lead = 0;  // pending high surrogate; 0 when none
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const std::uint32_t unit =
        kBigEndian ? (byte(i) << 8 | byte(i + 1)) : (byte(i) | byte(i + 1) << 8);
    if (lead != 0) {
      const std::uint32_t high = lead;
      lead = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out = put_code_point(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      out = put_code_point(out, kReplacementChar);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out = put_code_point(out, kReplacementChar);
    } else {
      out = put_code_point(out, unit);
    }
  }
  // A pending surrogate and an odd byte together still make a single replacement.
  if (lead != 0 || i < n) out = put_code_point(out, kReplacementChar);
  return out;
}

// Writes the decode of `s` to `out`, which has room for max_decoded_size(s.body.size()) bytes.
// `ascii_done` leading body bytes are known to be ASCII (windows-1252 only).
char* decode_into(const SniffedClientText& s, std::size_t ascii_done, char* out) noexcept {
  switch (s.encoding) {
    case Encoding::Windows1252:
      std::memcpy(out, s.body.data(), ascii_done);
      return decode_windows1252(s.body, ascii_done, out + ascii_done);
    case Encoding::Utf8:
      return decode_utf8_lossy(s.body, out);
    case Encoding::Utf16Le:
      return decode_utf16<false>(s.body, out);
    case Encoding::Utf16Be:
      return decode_utf16<true>(s.body, out);
  }
  return out;
}

// How many leading body bytes are already known ASCII, or nothing when the body is its own decode.
std::optional<std::size_t> changed_by_decode(const SniffedClientText& s) noexcept {
  switch (s.encoding) {
    case Encoding::Windows1252:
      if (all_ascii(s.body)) return std::nullopt;
      return ascii_prefix(s.body);
    case Encoding::Utf8:
      if (!find_utf8_fault(s.body)) return std::nullopt;
      return 0;
    case Encoding::Utf16Le:
    case Encoding::Utf16Be:
      if (s.body.empty()) return std::nullopt;
      return 0;
  }
  return 0;
}

}  // namespace

std::string_view client_text_mark(ClientEncoding encoding) noexcept {
  switch (encoding) {
    case Encoding::Windows1252:
      return {};
    case Encoding::Utf8:
      return "\xEF\xBB\xBF";
    case Encoding::Utf16Le:
      return "\xFF\xFE";
    case Encoding::Utf16Be:
      return "\xFE\xFF";
  }
  return {};
}

SniffedClientText sniff_client_text(std::string_view stored) noexcept {
  const auto marked = [stored](Encoding encoding) {
    return stored.starts_with(client_text_mark(encoding));
  };
  if (marked(Encoding::Utf8)) return {Encoding::Utf8, stored.substr(3)};
  if (marked(Encoding::Utf16Le)) return {Encoding::Utf16Le, stored.substr(2)};
  if (marked(Encoding::Utf16Be)) return {Encoding::Utf16Be, stored.substr(2)};
  return {Encoding::Windows1252, stored};
}

std::optional<std::string_view> unchanged_client_text(std::string_view bytes) noexcept {
  const SniffedClientText s = sniff_client_text(bytes);
  if (changed_by_decode(s)) return std::nullopt;
  return s.body;
}

std::size_t decode_client_text_into(std::string_view bytes, char* out) noexcept {
  const SniffedClientText s = sniff_client_text(bytes);
  const auto ascii_done = changed_by_decode(s);
  if (!ascii_done) {
    std::memcpy(out, s.body.data(), s.body.size());
    return s.body.size();
  }
  return static_cast<std::size_t>(decode_into(s, *ascii_done, out) - out);
}

void decode_client_text(std::string_view bytes, std::string& out) {
  const SniffedClientText s = sniff_client_text(bytes);
  const auto ascii_done = changed_by_decode(s);
  if (!ascii_done) {
    out.append(s.body);
    return;
  }
  const std::size_t room = max_decoded_size(s.body.size());
  auto scratch = std::make_unique_for_overwrite<char[]>(room);  // the decoders fill what is used
  const std::size_t written =
      static_cast<std::size_t>(decode_into(s, *ascii_done, scratch.get()) - scratch.get());
  out.append(scratch.get(), written);
}

std::string encode_client_text(std::string_view utf8) {
  if (all_ascii(utf8)) return std::string(utf8);
  return std::string(client_text_mark(Encoding::Utf8)).append(utf8);
}

}  // namespace quillmoor::dat
