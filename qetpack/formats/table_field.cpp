/*
 * Converts a stored string to field text and back. Writing sniffs the byte-order mark to choose a
 * decoder, copies runs of plain bytes in bulk and escapes whatever stops a run; the writers are
 * templates over Form, so TSV and JSON share the loops and differ in which bytes are plain and how
 * the rest are escaped. Reading parses the "\{...}" attributes first, because the encoding named
 * there decides what FieldEncoder emits for the text and escapes that follow. With no encoding
 * named, the choice between bare ASCII and marked UTF-8 waits until all the bytes are known. Both
 * directions consult one windows-1252 table, built on first use.
 */
#include "formats/table_field.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "quillmoor_dat/client_text.h"
#include "quillmoor_dat/utf8.h"

namespace qetpack {
namespace {

using quillmoor::dat::find_utf8_fault;

constexpr char kHexDigits[] = "0123456789ABCDEF";

void put_hex_byte(std::string& out, unsigned char b) {
  out.push_back(kHexDigits[b >> 4]);
  out.push_back(kHexDigits[b & 0x0F]);
}

// Chooses the sequence length from the range of cp and puts the low bits, six at a time, into
// continuation bytes: U+20AC becomes E2 82 AC. Surrogates are not rejected here, so write_utf16
// has to deal with lone ones before calling, or the output would stop being valid UTF-8.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code point of the valid UTF-8 sequence at the start of `s`, and its length.
char32_t take_code_point(std::string_view s, std::size_t& length) {
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]));
  };
  // The lead byte alone decides how many bytes are read, with no check of bounds or continuation
  // bytes. Callers must pass a non-empty, valid sequence; parse_tsv_field validates the whole text
  // before any of it arrives here.
  const char32_t lead = b(0);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  if (lead < 0xE0) {
    length = 2;
    return (lead & 0x1F) << 6 | (b(1) & 0x3F);
  }
  if (lead < 0xF0) {
    length = 3;
    return (lead & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  }
  length = 4;
  return (lead & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
}

// windows-1252 bytes 0x80..0xFF as the client decodes them. Taken from the library's own decoder,
// so this file and the client's reading can never disagree.
struct Windows1252 {
  std::array<char32_t, 128> code_point;
  // Each character's UTF-8, ready for write_windows1252 to append. Three bytes are enough because
  // windows-1252 has no character above U+FFFF.
  std::array<std::array<char, 3>, 128> utf8;
  std::array<std::uint8_t, 128> utf8_size;
};

// The function-local static is filled on the first call, and the language makes that
// initialization safe across threads. Each byte from 0x80 is decoded as a one-byte string, so
// entry i belongs to byte 0x80 + i.
const Windows1252& windows1252() {
  static const Windows1252 table = [] {
    Windows1252 t{};
    std::string decoded;
    for (int i = 0; i < 128; ++i) {
      decoded.clear();
      quillmoor::dat::decode_client_text(std::string(1, static_cast<char>(0x80 + i)), decoded);
      std::size_t length = 0;
      t.code_point[i] = take_code_point(decoded, length);
      t.utf8_size[i] = static_cast<std::uint8_t>(decoded.size());
      std::memcpy(t.utf8[i].data(), decoded.data(), std::min<std::size_t>(decoded.size(), 3));
    }
    return t;
  }();
  return table;
}

// The inverse of the table: ASCII maps to itself, and anything else is searched for linearly among
// the 128 upper entries. U+20AC, for one, is found at index 0 and gives byte 0x80. Nothing comes
// back when the code page lacks the character, which FieldEncoder::character reports as an error.
std::optional<unsigned char> windows1252_byte(char32_t cp) {
  if (cp < 0x80) return static_cast<unsigned char>(cp);
  const Windows1252& t = windows1252();
  for (std::size_t i = 0; i < t.code_point.size(); ++i) {
    if (t.code_point[i] == cp) return static_cast<unsigned char>(0x80 + i);
  }
  return std::nullopt;
}

// ---- Writing ----

enum class Form { Tsv, Json };

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

// Goes through memcpy because p may have any alignment. The swap on big-endian machines keeps the
// first text byte in the lowest bits, which plain_run needs to turn the lowest flag into the first
// position.
std::uint64_t load_le64(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;  // byte i of the text in bits 8i..8i+7
}
// High bit of each byte below n (n <= 0x80). A borrow can flag a byte above a true one, never below
// it, so the lowest flag is exact.
constexpr std::uint64_t bytes_below(std::uint64_t w, std::uint64_t n) {
  // Subtracting n from a smaller byte sets its high bit: with n = 0x20, a tab gives 0x09 - 0x20 =
  // 0xE9 and is flagged, while 'A' gives 0x21 and is not. The ~w term drops bytes that already had
  // the high bit, since they are 0x80 or more and so not below n.
  return (w - kOnes * n) & ~w & kHigh;
}
constexpr std::uint64_t bytes_equal(std::uint64_t w, std::uint64_t b) {
  // The xor turns a byte equal to b into zero, and zero is the one value below 1.
  return bytes_below(w ^ (kOnes * b), 1);
}

// A byte that goes out as itself. TSV: printable ASCII but the backslash; JSON: anything ASCII but
// the backslash (the serializer escapes what JSON needs). Bytes from 0x80 pass only where the
// caller knows them to be valid UTF-8 (kHighPlain).
template <Form F, bool kHighPlain>
bool plain_byte(unsigned char b) noexcept {
  if (b >= 0x80) return kHighPlain;
  if (b == '\\') return false;
  if constexpr (F == Form::Tsv) return b >= 0x20 && b != 0x7F;
  return true;
}

// Flags the bytes of w that are not plain.
template <Form F, bool kHighPlain>
std::uint64_t special_bytes(std::uint64_t w) noexcept {
  // Must agree with plain_byte for the same template arguments: plain_run uses one or the other
  // depending on length, so a difference would make escaping depend on how long the text is.
  // Combining the masks keeps the lowest flag exact, because a false flag in one mask sits above a
  // true flag in that same mask.
  std::uint64_t special = bytes_equal(w, '\\');
  if constexpr (F == Form::Tsv) special |= bytes_below(w, 0x20) | bytes_equal(w, 0x7F);
  if constexpr (!kHighPlain) special |= w & kHigh;
  return special;
}

// Length of the leading run of plain bytes, eight at a time; a text of 8 bytes or more ends on an
// overlapping last word, so no byte loop runs.
template <Form F, bool kHighPlain>
std::size_t plain_run(const char* p, std::size_t n) noexcept {
  if (n < 8) {
    std::size_t i = 0;
    while (i < n && plain_byte<F, kHighPlain>(static_cast<unsigned char>(p[i]))) ++i;
    return i;
  }
  // With n = 11 the words start at 0 and then at min(8, 3) = 3, so the second covers bytes 3 to 10
  // and nothing past the end is read. With n = 8 the first word is also the last.
  for (std::size_t i = 0;; i += 8) {
    const std::size_t at = std::min(i, n - 8);  // bytes before i are plain, so overlap is harmless
    if (const std::uint64_t special = special_bytes<F, kHighPlain>(load_le64(p + at));
        special != 0) {
      // Flags sit in bit 7 of their byte, so a first special byte at offset 2 has its flag at bit
      // 23, and 23 / 8 gives 2 again.
      return at + static_cast<std::size_t>(std::countr_zero(special)) / 8;
    }
    if (at == n - 8) return n;
  }
}

// An ASCII character that is not plain. `unit_escape`: a control character as \u00HH (UTF-16
// fields, where \xHH is a raw byte) rather than \xHH.
template <Form F>
void put_escaped_ascii(std::string& out, unsigned char c, bool unit_escape) {
  switch (c) {
    case '\\':
      out.append("\\\\");
      return;
    case '\t':
      if (F == Form::Tsv) {
        out.append("\\t");
        return;
      }
      break;
    case '\n':
      if (F == Form::Tsv) {
        out.append("\\n");
        return;
      }
      break;
    case '\r':
      if (F == Form::Tsv) {
        out.append("\\r");
        return;
      }
      break;
    default:
      break;
  }
  // JSON gets control characters unescaped because the serializer escapes them later; doing it
  // here would escape them twice. In TSV a raw tab or newline would split the field or the line,
  // hence the named escapes above.
  if (F == Form::Json) {
    out.push_back(static_cast<char>(c));
  } else if (unit_escape) {
    out.append("\\u00");
    put_hex_byte(out, c);
  } else {
    out.append("\\x");
    put_hex_byte(out, c);
  }
}

void put_raw_byte(std::string& out, unsigned char b) {
  out.append("\\x");
  put_hex_byte(out, b);
}

// Where a field began in the default form; the first byte from 0x80 shows that it is not, and its
// attribute goes in front there. So the common field takes one pass.
struct Unmarked {
  std::size_t start;   // offset in the output
  bool escaped_start;  // the field begins with the backslash of a leading \# or \[, needless once
                       // marked
};

template <Form F>
void write_windows1252(std::string& out, std::string_view body,
                       std::optional<Unmarked> unmarked = std::nullopt) {
  std::size_t i = 0;
  while (i < body.size()) {
    // The run stops at a byte that needs an escape or at the first one from 0x80, and the two are
    // told apart below.
    const std::size_t run = plain_run<F, false>(body.data() + i, body.size() - i);
    out.append(body.data() + i, run);
    i += run;
    if (i == body.size()) break;
    const auto b = static_cast<unsigned char>(body[i++]);
    if (b < 0x80) {
      put_escaped_ascii<F>(out, b, false);
      continue;
    }
    // A byte from 0x80 means the field is not in the default form, so the attribute is inserted at
    // the recorded start. A line-leading "#" followed by byte 0xE9 has gone out as "\#"; the
    // replacement removes that backslash and leaves "\{windows-1252}#", after which the character
    // follows. The reset keeps later high bytes from inserting it again.
    if (unmarked) {
      out.replace(unmarked->start, unmarked->escaped_start ? 1 : 0, "\\{windows-1252}");
      unmarked.reset();
    }
    const Windows1252& table = windows1252();
    if (F == Form::Tsv && table.code_point[b - 0x80] < 0xA0) {
      put_raw_byte(out, b);  // the five bytes the code page leaves undefined: invisible controls
    } else {
      out.append(table.utf8[b - 0x80].data(), table.utf8_size[b - 0x80]);
    }
  }
}

template <Form F>
void write_utf8(std::string& out, std::string_view body) {
  const std::size_t n = body.size();
  std::size_t i = 0;
  // Where the next invalid sequence starts, as an offset into body; n means there is none. Text
  // before it can be copied without looking at its high bytes.
  auto fault = find_utf8_fault(body);
  std::size_t fault_at = fault ? fault->valid_up_to : n;
  while (i < n) {
    if (i == fault_at) {
      // No error_len means the body ends in the middle of a sequence, so all the remaining bytes
      // go out raw.
      const std::size_t length = fault->error_len ? *fault->error_len : n - i;
      for (std::size_t k = 0; k < length; ++k)
        put_raw_byte(out, static_cast<unsigned char>(body[i + k]));
      i += length;
      // The search restarts after the bad bytes and reports positions relative to that point,
      // hence the added i. For 'a' FF 'b', the first fault is at 1 with length 1; the second
      // search begins at 2, finds nothing and sets fault_at to 3.
      fault = find_utf8_fault(body.substr(i));
      fault_at = fault ? i + fault->valid_up_to : n;
      continue;
    }
    // Up to the fault every sequence is valid, so only ASCII can need an escape.
    const std::size_t run = plain_run<F, true>(body.data() + i, fault_at - i);
    out.append(body.data() + i, run);
    i += run;
    if (i < fault_at) put_escaped_ascii<F>(out, static_cast<unsigned char>(body[i++]), false);
  }
}

template <Form F, bool kBigEndian>
void write_utf16(std::string& out, std::string_view body) {
  const auto unit_at = [&](std::size_t i) {
    const auto b0 = static_cast<unsigned char>(body[i]),
               b1 = static_cast<unsigned char>(body[i + 1]);
    return static_cast<char32_t>(kBigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0));
  };
  std::size_t i = 0;
  for (; i + 2 <= body.size(); i += 2) {
    const char32_t unit = unit_at(i);
    // A high surrogate joins the next unit only if that unit is complete and is a low surrogate.
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra i += 2 together with the
    // loop's own step passes over both units.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 4 <= body.size()) {
      const char32_t low = unit_at(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        put_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out.append("\\u");
      put_hex_byte(out, static_cast<unsigned char>(unit >> 8));
      put_hex_byte(out, static_cast<unsigned char>(unit & 0xFF));
    } else if (unit < 0x80 && !plain_byte<F, false>(static_cast<unsigned char>(unit))) {
      put_escaped_ascii<F>(out, static_cast<unsigned char>(unit), true);
    } else {
      put_utf8(out, unit);
    }
  }
  if (i < body.size())
    put_raw_byte(out, static_cast<unsigned char>(body[i]));  // an odd byte left over
}

template <Form F>
void write_text(std::string& out, const StoredText& s) {
  switch (s.encoding) {
    case StoredEncoding::Windows1252:
      return write_windows1252<F>(out, s.body);
    case StoredEncoding::Utf8:
      return write_utf8<F>(out, s.body);
    case StoredEncoding::Utf16Le:
      return write_utf16<F, false>(out, s.body);
    case StoredEncoding::Utf16Be:
      return write_utf16<F, true>(out, s.body);
  }
}

// ---- Reading ----

// Turns a field's text into stored bytes for one encoding. Text and escapes arrive in order as
// characters (literal, or \t \n \r \\ \# \[), raw bytes (\xHH) and raw UTF-16 units (\uHHHH).
class FieldEncoder {
 public:
  // The mark goes out first when the encoding is named, so everything appended afterwards is body.
  // With none named, out_ holds unmarked bytes until parse_tsv_field decides whether they need a
  // mark.
  FieldEncoder(std::optional<StoredEncoding> encoding, std::string& out)
      : encoding_(encoding), out_(out) {
    if (encoding_) out_.append(quillmoor::dat::client_text_mark(*encoding_));
  }

  // Text without escapes, valid UTF-8.
  tl::expected<void, std::string> text(std::string_view utf8) {
    // With the default form or UTF-8 the input bytes are already the output bytes, so the run is
    // copied whole. Other encodings go through character one code point at a time.
    if (!encoding_ || encoding_ == StoredEncoding::Utf8) {
      out_.append(utf8);
      return {};
    }
    for (std::size_t i = 0; i < utf8.size();) {
      std::size_t length = 0;
      const char32_t cp = take_code_point(utf8.substr(i), length);
      if (auto ok = character(cp, utf8.substr(i, length)); !ok) return ok;
      i += length;
    }
    return {};
  }
  // `utf8` is the character's own encoding.
  tl::expected<void, std::string> character(char32_t cp, std::string_view utf8) {
    if (!encoding_ || encoding_ == StoredEncoding::Utf8) {
      out_.append(utf8);
    } else if (encoding_ == StoredEncoding::Windows1252) {
      const auto b = windows1252_byte(cp);
      if (!b)
        return tl::make_unexpected(fmt::format("'{}' (U+{:04X}) has no windows-1252 byte", utf8,
                                               static_cast<std::uint32_t>(cp)));
      out_.push_back(static_cast<char>(*b));
    } else if (cp < 0x10000) {
      unit(cp);
    } else {
      // Splits a code point past U+FFFF into a surrogate pair: U+1F600 less 0x10000 is 0xF600,
      // which gives D83D from its upper bits and DE00 from its low ten.
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    return {};
  }
  // Bypasses the encoding entirely, so \xHH can restore bytes that no character stands for, such
  // as the odd last byte of a UTF-16 body.
  void byte(unsigned char b) { out_.push_back(static_cast<char>(b)); }
  tl::expected<void, std::string> raw_unit(char32_t u) {
    if (encoding_ != StoredEncoding::Utf16Le && encoding_ != StoredEncoding::Utf16Be) {
      return tl::make_unexpected(std::string("\\u escapes belong to utf-16le and utf-16be fields"));
    }
    unit(u);
    return {};
  }

 private:
  void unit(char32_t u) {
    const auto hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    if (encoding_ == StoredEncoding::Utf16Be) {
      out_.push_back(hi);
      out_.push_back(lo);
    } else {
      out_.push_back(lo);
      out_.push_back(hi);
    }
  }

  std::optional<StoredEncoding>
      encoding_;  // nothing: the default form, decided once the text is known
  std::string& out_;
};

// An empty string gives 0 and a short one gives a value too, so callers must check the digit count
// themselves. They pass at most four digits, well within what v can hold.
std::optional<unsigned> hex_value(std::string_view digits) {
  unsigned v = 0;
  for (char c : digits) {
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return v;
}

tl::expected<void, std::string> encode_text(std::string_view text, FieldEncoder& encoder) {
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      // When no backslash is left, find returns npos and min brings it down to the end of the
      // text.
      const std::size_t run = std::min(text.find('\\', i), text.size()) - i;
      if (auto ok = encoder.text(text.substr(i, run)); !ok) return ok;
      i += run;
      continue;
    }
    if (++i == text.size())
      return tl::make_unexpected(std::string("a field ends in a lone backslash"));
    const char e = text[i++];
    // The results of the single-character cases are discarded because those characters are ASCII,
    // which every encoding here can represent.
    switch (e) {
      case 't':
        (void)encoder.character('\t', "\t");
        continue;
      case 'n':
        (void)encoder.character('\n', "\n");
        continue;
      case 'r':
        (void)encoder.character('\r', "\r");
        continue;
      case '\\':
        (void)encoder.character('\\', "\\");
        continue;
      case '#':
        (void)encoder.character('#', "#");
        continue;
      case '[':
        (void)encoder.character('[', "[");
        continue;
      case 'x': {
        // substr shortens silently at the end of the text, so "\x4" would parse as 4; the size
        // test is what rejects it.
        const auto v = hex_value(text.substr(i, 2));
        if (text.size() - i < 2 || !v)
          return tl::make_unexpected(std::string("\\x needs two hexadecimal digits"));
        encoder.byte(static_cast<unsigned char>(*v));
        i += 2;
        continue;
      }
      case 'u': {
        const auto v = hex_value(text.substr(i, 4));
        if (text.size() - i < 4 || !v)
          return tl::make_unexpected(std::string("\\u needs four hexadecimal digits"));
        if (auto ok = encoder.raw_unit(*v); !ok) return ok;
        i += 4;
        continue;
      }
      default: {
        // The character after the backslash may take several bytes. Measuring it from i - 1, where
        // it starts, keeps the message from cutting it in half and being invalid UTF-8 itself.
        std::size_t length = 0;
        (void)take_code_point(text.substr(i - 1), length);
        return tl::make_unexpected(
            fmt::format("unknown escape '\\{}'", text.substr(i - 1, length)));
      }
    }
  }
  return {};
}

std::optional<StoredEncoding> encoding_named(std::string_view name) {
  for (auto e : {StoredEncoding::Windows1252, StoredEncoding::Utf8, StoredEncoding::Utf16Le,
                 StoredEncoding::Utf16Be}) {
    if (encoding_name(e) == name) return e;
  }
  return std::nullopt;
}

// Reads the attribute list between "\{" and "}" into `out` and `encoding`.
tl::expected<void, std::string> parse_attributes(std::string_view list, TsvField& out,
                                                 std::optional<StoredEncoding>& encoding) {
  // Kept apart from out.padding because "pad=" with no digits is accepted and leaves the padding
  // empty, so emptiness cannot show that the attribute was already given.
  bool padded = false;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Without this test a trailing comma would pass unnoticed, because the loop ends as soon as
    // the list is empty. An empty item elsewhere, as in ",dup", falls through to the unknown
    // attribute error.
    if (comma != std::string_view::npos && list.empty()) {
      return tl::make_unexpected(std::string("an attribute list ends in ','"));
    }
    auto twice = [&] {
      return tl::make_unexpected(fmt::format("attribute '{}' given twice", item));
    };
    if (item == "dup") {
      if (out.dup) return twice();
      out.dup = true;
    } else if (item.starts_with("pad=")) {
      if (padded) return twice();
      auto bytes = parse_hex(item.substr(4));
      if (!bytes) return tl::make_unexpected(fmt::format("pad=: {}", bytes.error()));
      // Padding fills up to a multiple of 4, so it is never longer than 3 bytes.
      if (bytes->size() > 3) return tl::make_unexpected(std::string("pad= gives at most 3 bytes"));
      out.padding = std::move(*bytes);
      padded = true;
    } else if (const auto e = encoding_named(item)) {
      if (encoding) return tl::make_unexpected(std::string("a field names its encoding twice"));
      encoding = e;
    } else {
      return tl::make_unexpected(fmt::format(
          "unknown attribute '{}'; expected dup, pad=HEX, windows-1252, utf-8, utf-16le or utf-16be",
          item));
    }
  }
  return {};
}

bool starts_with_mark(std::string_view bytes) {
  return quillmoor::dat::sniff_client_text(bytes).encoding != StoredEncoding::Windows1252;
}

}  // namespace

StoredText classify_stored(std::string_view stored) noexcept {
  const auto [encoding, body] = quillmoor::dat::sniff_client_text(stored);
  switch (encoding) {
    case StoredEncoding::Windows1252:
      // ASCII reads back unchanged with no encoding named. A single byte from 0x80 ends that,
      // since its character would be stored as marked UTF-8 instead.
      return {encoding, body, quillmoor::dat::ascii_prefix(body) == body.size()};
    case StoredEncoding::Utf8: {
      // A mark before pure ASCII, or before nothing at all, is not the default form: read back
      // without a named encoding, the text would be stored with no mark and three bytes would be
      // lost. Invalid UTF-8 is excluded because parse_tsv_field refuses it in the default form.
      const bool ascii = quillmoor::dat::ascii_prefix(body) == body.size();
      return {encoding, body, !ascii && quillmoor::dat::is_valid_utf8(body)};
    }
    case StoredEncoding::Utf16Le:
    case StoredEncoding::Utf16Be:
      break;
  }
  return {encoding, body, false};
}

std::string_view encoding_name(StoredEncoding encoding) noexcept {
  switch (encoding) {
    case StoredEncoding::Windows1252:
      return "windows-1252";
    case StoredEncoding::Utf8:
      return "utf-8";
    case StoredEncoding::Utf16Le:
      return "utf-16le";
    case StoredEncoding::Utf16Be:
      return "utf-16be";
  }
  return "";
}

bool blank_field(std::string_view stored, std::string_view padding) noexcept {
  // An empty string counts as blank too, since find_first_not_of finds nothing in it. Non-zero
  // padding rules blankness out because the field then carries a pad= attribute.
  return stored.find_first_not_of(' ') == std::string_view::npos && all_zero(padding);
}

void append_hex(std::string& out, std::string_view bytes) {
  for (char c : bytes) put_hex_byte(out, static_cast<unsigned char>(c));
}

tl::expected<std::string, std::string> parse_hex(std::string_view digits) {
  // With an even count, each substr below is exactly two digits long, which hex_value does not
  // check. Empty input gives an empty string.
  if (digits.size() % 2 != 0)
    return tl::make_unexpected(std::string("expected hexadecimal digits, two per byte"));
  std::string out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const auto v = hex_value(digits.substr(i, 2));
    if (!v) return tl::make_unexpected(std::string("expected hexadecimal digits, two per byte"));
    out.push_back(static_cast<char>(*v));
  }
  return out;
}

std::size_t tsv_plain_prefix(std::string_view bytes) noexcept {
  return plain_run<Form::Tsv, false>(bytes.data(), bytes.size());
}

void append_tsv_field(std::string& out, std::string_view stored, std::string_view padding,
                      TsvFieldOptions options) {
  const bool pad = !all_zero(padding);
  // The one-pass route for strings without a mark and with nothing to announce: write_windows1252
  // starts as if the field were ASCII and adds the encoding only when it meets a byte from 0x80.
  if (!options.dup && !pad && !options.force_attributes &&
      quillmoor::dat::sniff_client_text(stored).encoding == StoredEncoding::Windows1252) {
    // The start is taken before the guarding backslash is appended, so that a later replacement
    // covers it.
    const Unmarked unmarked{out.size(), options.line_start && !stored.empty() &&
                                            (stored.front() == '#' || stored.front() == '[')};
    if (unmarked.escaped_start) out.push_back('\\');
    write_windows1252<Form::Tsv>(out, stored, unmarked);
    return;
  }
  const StoredText s = classify_stored(stored);
  // Attributes come before the text because the reader has to know the encoding first. They also
  // make the field begin with a backslash, so a leading '#' or '[' needs its own guard only in the
  // other branch.
  if (options.dup || !s.default_form || pad || options.force_attributes) {
    out.append("\\{");
    const std::size_t open = out.size();
    const auto separate = [&] {
      if (out.size() != open) out.push_back(',');
    };
    if (options.dup) out.append("dup");
    if (!s.default_form) {
      separate();
      out.append(encoding_name(s.encoding));
    }
    if (pad) {  // missing bytes read back as zeros
      separate();
      out.append("pad=");
      // Trailing zeros are dropped, so padding 00 41 00 is written as pad=0041. pad guarantees a
      // non-zero byte, so the search always finds one.
      append_hex(out, padding.substr(0, padding.find_last_not_of('\0') + 1));
    }
    out.push_back('}');
  } else if (options.line_start && !s.body.empty() &&
             (s.body.front() == '#' || s.body.front() == '[')) {
    out.push_back('\\');
  }
  write_text<Form::Tsv>(out, s);
}

void append_json_text(std::string& out, std::string_view stored) {
  write_text<Form::Json>(out, classify_stored(stored));
}

tl::expected<void, std::string> parse_tsv_field(std::string_view text, TsvField& out) {
  // out is cleared first so that it can be reused from field to field, and because
  // parse_attributes treats a set dup as the attribute having been given already. After an error
  // it may hold part of a result.
  out.stored.clear();
  out.padding.clear();
  out.dup = false;
  std::optional<StoredEncoding> encoding;
  if (text.starts_with("\\{")) {
    const std::size_t close = text.find('}');
    if (close == std::string_view::npos)
      return tl::make_unexpected(std::string("'\\{' opens attributes that no '}' closes"));
    if (auto ok = parse_attributes(text.substr(2, close - 2), out, encoding); !ok) return ok;
    text.remove_prefix(close + 1);
  }
  // Has to come before encode_text, whose decoding assumes valid sequences. The reported byte
  // offset counts from the end of the attribute list.
  if (auto fault = find_utf8_fault(text)) {
    return tl::make_unexpected(
        fmt::format("text is not valid UTF-8 after byte {}", fault->valid_up_to));
  }
  FieldEncoder encoder(encoding, out.stored);
  if (auto ok = encode_text(text, encoder); !ok) return ok;

  if (!encoding) {  // the default form: UTF-8 text, stored as is when ASCII, else behind a mark
    // The text was valid, but \xHH escapes may have added anything, so the assembled bytes are
    // checked again. "\xC3\xA9" passes as one two-byte character, while "\xFF" alone fails and
    // needs a named encoding.
    if (auto fault = find_utf8_fault(out.stored)) {
      return tl::make_unexpected(
          fmt::format("text is not valid UTF-8 after byte {}", fault->valid_up_to));
    }
    // The mark goes in last because one non-ASCII byte anywhere in the string calls for it.
    if (quillmoor::dat::ascii_prefix(out.stored) != out.stored.size())
      out.stored.insert(0, quillmoor::dat::client_text_mark(StoredEncoding::Utf8));
  } else if (encoding == StoredEncoding::Windows1252 && starts_with_mark(out.stored)) {
    return tl::make_unexpected(std::string(
        "a windows-1252 text may not start with the bytes of a byte order mark; it would read as "
        "UTF-8 or UTF-16"));
  }
  return {};
}

}  // namespace qetpack
