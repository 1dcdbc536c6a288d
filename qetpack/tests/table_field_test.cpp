/*
 * Checks the text form of a single table string in both directions: raw stored bytes are written
 * as a TSV field, and the field is parsed back to bytes. One list of cases drives the two-way
 * test, so each entry pins the exact text and also shows that no byte is lost on the way. The
 * other tests cover spellings that only the parser meets, fields it refuses with a fixed message,
 * and the JSON text, which is written but not read back here.
 */
#include "formats/table_field.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace qetpack {
namespace {

// Writing `stored`, `padding` and `options` must give exactly `field`, and parsing `field` must
// give back the bytes, the padding and the `dup` flag. The other two options are not compared
// after parsing.
struct FieldCase {
  // Becomes the last part of the test's name, so it must be unique in the list and hold only
  // letters, digits and underscores.
  const char* name;
  std::string stored;
  // Raw bytes. Zeros at the end are not spelled out: 01 00 00 is written as pad=01 and parses back
  // as the single byte 01.
  std::string padding;
  TsvFieldOptions options;
  std::string field;  // the TSV text
};

// GoogleTest finds this overload by argument-dependent lookup; without it, a failing case would be
// printed as a dump of the struct's bytes.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

using namespace std::string_literals;

// A literal with a NUL inside needs the `s` suffix, or the conversion would stop at that NUL. A
// literal is split where a hex escape meets a letter that is also a hex digit, as in \xBF before
// "caf", because the escape would swallow it. Worked example: in E2 80 C3 A9 behind a UTF-8 mark,
// C3 cuts a three-byte sequence short, so E2 and 80 are escaped one by one and C3 A9 still reads
// as é.
const FieldCase kFieldCases[] = {
    // The default form: ASCII as is, other text as UTF-8 behind a mark, neither named.
    {"Ascii", "You wave.", "", {}, "You wave."},
    {"Empty", "", "", {}, ""},
    {"Arrow", " => ", "", {}, " => "},
    {"Utf8WithMark",
     "\xEF\xBB\xBF"
     "caf\xC3\xA9 \xF0\x9F\x98\x80",
     "",
     {},
     "caf\xC3\xA9 \xF0\x9F\x98\x80"},
    {"Escapes", "a\tb\nc\rd\\e", "", {}, "a\\tb\\nc\\rd\\\\e"},
    {"Controls", "\0\x1F\x7F"s, "", {}, "\\x00\\x1F\\x7F"},
    // Longer texts are scanned eight bytes at a time, the last word overlapping the one before.
    {"LongEscapes",
     "You wave\tat the crowd\\ and\x01",
     "",
     {},
     "You wave\\tat the crowd\\\\ and\\x01"},
    {"LongMarkedEscapes",
     "\xEF\xBB\xBF"
     "caf\xC3\xA9 au lait, \xE2\x80\x9Cs'il\tvous pla\xC3\xAEt\xE2\x80\x9D\n",
     "",
     {},
     "caf\xC3\xA9 au lait, \xE2\x80\x9Cs'il\\tvous pla\xC3\xAEt\xE2\x80\x9D\\n"},
    {"LongDel", "You wave\x7F at all", "", {}, "You wave\\x7F at all"},
    {"MarkedControls", "\xEF\xBB\xBF\xC3\xA9\0"s, "", {}, "\xC3\xA9\\x00"},
    {"HashStartsLine", "#hash", "", {.line_start = true}, "\\#hash"},
    {"BracketStartsLine", "[tokens]", "", {.line_start = true}, "\\[tokens]"},
    {"HashInsideLine", "#hash", "", {}, "#hash"},
    {"MarkedHashStartsLine", "\xEF\xBB\xBF#\xC3\xA9", "", {.line_start = true}, "\\#\xC3\xA9"},
    // Everything else names its encoding.
    {"Windows1252",
     "\x93quoted\x94 caf\xE9",
     "",
     {},
     "\\{windows-1252}\xE2\x80\x9Cquoted\xE2\x80\x9D caf\xC3\xA9"},
    {"Windows1252Undefined",
     "a\x81\x8D\x8F\x90\x9D",
     "",
     {},
     "\\{windows-1252}a\\x81\\x8D\\x8F\\x90\\x9D"},
    {"Windows1252StartsLine", "#\x93", "", {.line_start = true}, "\\{windows-1252}#\xE2\x80\x9C"},
    {"Windows1252Backslash",
     "\\\x93",
     "",
     {.line_start = true},
     "\\{windows-1252}\\\\\xE2\x80\x9C"},
    {"HalfAMark", "\xEF\xBB", "", {}, "\\{windows-1252}\xC3\xAF\xC2\xBB"},
    {"Utf8AsciiKeepsItsMark", "\xEF\xBB\xBFwave", "", {}, "\\{utf-8}wave"},
    {"Utf8MarkAlone", "\xEF\xBB\xBF", "", {}, "\\{utf-8}"},
    {"Utf8Invalid",
     "\xEF\xBB\xBF"
     "caf\xE9!\xC3",
     "",
     {},
     "\\{utf-8}caf\\xE9!\\xC3"},
    {"Utf8InvalidSubpart", "\xEF\xBB\xBF\xE2\x80\xC3\xA9", "", {}, "\\{utf-8}\\xE2\\x80\xC3\xA9"},
    {"Utf16Le", "\xFF\xFEH\0i\0\t\0\0\0"s, "", {}, "\\{utf-16le}Hi\\t\\u0000"},
    {"Utf16Be", "\xFE\xFF\0H\xD8\x3D\xDE\x00"s, "", {}, "\\{utf-16be}H\xF0\x9F\x98\x80"},
    {"Utf16LoneSurrogates",
     "\xFF\xFE\x00\xDC\x00\xD8"
     "A\0"s,
     "",
     {},
     "\\{utf-16le}\\uDC00\\uD800A"},
    {"Utf16OddByte",
     "\xFF\xFE"
     "A\0B"s,
     "",
     {},
     "\\{utf-16le}A\\x42"},
    {"Utf16MarkAlone", "\xFE\xFF", "", {}, "\\{utf-16be}"},
    {"Utf16Backslash",
     "\xFF\xFE"
     "a\0\\\0"s,
     "",
     {},
     "\\{utf-16le}a\\\\"},
    {"Padding", "ab", "\0\x01"s, {}, "\\{pad=0001}ab"},
    {"PaddingEndsAtItsLastNonZeroByte", "a", "\x01\0\0"s, {}, "\\{pad=01}a"},
    {"ZeroPaddingIsDefault", "ab", "\0\0"s, {}, "ab"},
    {"AllAttributes", "\x93", "\x02", {.dup = true}, "\\{dup,windows-1252,pad=02}\xE2\x80\x9C"},
    {"ForcedAttributes", "  ", "", {.force_attributes = true}, "\\{}  "},
};

class TableField : public testing::TestWithParam<FieldCase> {};

TEST_P(TableField, WritesTheFieldAndReadsBackTheBytes) {
  const FieldCase& c = GetParam();
  std::string field;
  append_tsv_field(field, c.stored, c.padding, c.options);
  EXPECT_EQ(field, c.field);

  TsvField parsed;
  auto ok = parse_tsv_field(field, parsed);
  ASSERT_TRUE(ok) << ok.error();
  // The comparison includes the byte order mark. The default form omits it, so the parser has to
  // put EF BB BF back before non-ASCII text, while plain ASCII such as "You wave." gets none.
  EXPECT_EQ(parsed.stored, c.stored);
  EXPECT_EQ(parsed.dup, c.options.dup);
  // Missing padding bytes are zeros.
  EXPECT_EQ(parsed.padding + std::string(c.padding.size() - parsed.padding.size(), '\0'),
            c.padding);
}

INSTANTIATE_TEST_SUITE_P(All, TableField, testing::ValuesIn(kFieldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Hand-written fields: other spellings of the same bytes, which the writer never produces.
TEST(TableFieldParse, AcceptsOtherSpellings) {
  const std::pair<std::string, std::string> cases[] = {
      {"\\x41\\#\\[", "A#["},
      {"\\xc3\\xa9", "\xEF\xBB\xBF\xC3\xA9"},  // bytes that make valid UTF-8 need no marker
      {"\\{utf-16le}\\uD83D\\uDE00", "\xFF\xFE\x3D\xD8\x00\xDE"s},
      {"\\{utf-16be,dup}a", "\xFE\xFF\0a"s},
      {"\\{windows-1252}\\xFF\xC3\xBF", "\xFF\xFF"},
      {"{not attributes}", "{not attributes}"},
  };
  for (const auto& [field, stored] : cases) {
    TsvField parsed;
    auto ok = parse_tsv_field(field, parsed);
    ASSERT_TRUE(ok) << field << ": " << ok.error();
    EXPECT_EQ(parsed.stored, stored) << field;
  }
}

TEST(TableFieldParse, RejectsWhatCannotBeStored) {
  // Pairs of field and exact message. The UTF-8 offset counts from the start of the text, after
  // any attribute list, so "ok" followed by FF reports 2. The mark check applies to the encoded
  // bytes, not the spelling: ÿþ becomes FF FE, the UTF-16LE mark, and is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"a\\", "a field ends in a lone backslash"},
      {"a\\v", "unknown escape '\\v'"},
      {"a\\\xC3\xA9", "unknown escape '\\\xC3\xA9'"},
      {"\\x4", "\\x needs two hexadecimal digits"},
      {"\\x4G", "\\x needs two hexadecimal digits"},
      {"\\u00E9", "\\u escapes belong to utf-16le and utf-16be fields"},
      {"\\{utf-16le}\\uD8", "\\u needs four hexadecimal digits"},
      {"caf\xE9", "text is not valid UTF-8 after byte 3"},
      {"caf\\xE9", "text is not valid UTF-8 after byte 3"},
      {"\\{utf-8}ok\xFF", "text is not valid UTF-8 after byte 2"},
      {"\\{windows-1252}\xE2\x82\xAC\xE2\x98\x83",
       "'\xE2\x98\x83' (U+2603) has no windows-1252 byte"},
      {"\\{windows-1252}\xC3\xBF\xC3\xBE",
       "a windows-1252 text may not start with the bytes of a byte order mark; it "
       "would read as UTF-8 or UTF-16"},
      {"\\{windows-1252}\\xEF\\xBB\\xBF",
       "a windows-1252 text may not start with the bytes of a byte order mark; it "
       "would read as UTF-8 or UTF-16"},
      {"\\{utf-8", "'\\{' opens attributes that no '}' closes"},
      {"\\{utf8}",
       "unknown attribute 'utf8'; expected dup, pad=HEX, windows-1252, utf-8, utf-16le or utf-16be"},
      {"\\{dup,dup}", "attribute 'dup' given twice"},
      {"\\{utf-8,utf-16le}", "a field names its encoding twice"},
      {"\\{dup,}", "an attribute list ends in ','"},
      {"\\{pad=0}", "pad=: expected hexadecimal digits, two per byte"},
      {"\\{pad=01020304}", "pad= gives at most 3 bytes"},
  };
  for (const auto& [field, message] : cases) {
    TsvField parsed;
    auto ok = parse_tsv_field(field, parsed);
    ASSERT_FALSE(ok) << field;
    EXPECT_EQ(ok.error(), message) << field;
  }
}

// JSON carries the text itself; only a backslash and what does not decode are escaped.
TEST(TableFieldJson, EscapesOnlyBackslashesAndUndecodableBytes) {
  // Pairs of stored bytes and text before JSON quoting, so the tab and the NUL stay raw. Byte 81
  // is undefined in windows-1252 and becomes U+0081 here, where the TSV form writes \x81. In the
  // last row a lone surrogate is followed by an odd byte, and each gets its own kind of escape.
  const std::pair<std::string, std::string> cases[] = {
      {"a\tb\\c\0"s, "a\tb\\\\c\0"s},
      {"\x93hi\x94\x81", "\xE2\x80\x9Chi\xE2\x80\x9D\xC2\x81"},
      {"\xEF\xBB\xBF"
       "caf\xE9",
       "caf\\xE9"},
      {"\xFF\xFE\x00\xD8"
       "A"s,
       "\\uD800\\x41"},
  };
  for (const auto& [stored, text] : cases) {
    std::string out;
    append_json_text(out, stored);
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace qetpack
