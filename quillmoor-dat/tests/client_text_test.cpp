/*
 * Checks how stored client texts become UTF-8 and how UTF-8 is encoded for storing. One table of
 * byte strings drives two parameterized tests, so the appending decode, the no-copy path and the
 * decode into a caller's buffer must agree on each case. The leading mark picks the encoding: EF
 * BB BF for UTF-8, FF FE or FE FF for UTF-16, and windows-1252 when there is none. Loops over
 * single bytes then cover the upper half of windows-1252.
 */
#include <string>

#include <gtest/gtest.h>

#include "quillmoor_dat/client_text.h"

namespace quillmoor::dat {
namespace {

using namespace std::string_literals;  // the UTF-16 cases hold zero bytes

struct DecodeCase {
  const char* name;
  std::string bytes;     // as stored, mark included
  std::string expected;  // UTF-8
  bool unchanged;        // decodes to (a tail of) its own bytes, so no copy is made
};

// A hex escape takes every hex digit after it, so literals are split where a text goes on with a
// letter such as A. Faults are counted per maximal broken piece: E2 82 could begin a character and
// gives one U+FFFD, while C0 can't begin any, so C0 AF gives two. For the UTF-16 pair D83D DE00,
// 0x10000 + (0x3D << 10) + 0x200 is U+1F600.
const DecodeCase kDecodeCases[] = {
    {"Empty", "", "", true},
    {"Ascii", "wave at everyone, twice over", "wave at everyone, twice over", true},
    // windows-1252
    {"UndefinedBytesAreC1Controls", "\x81\x8D\x8F\x90\x9D", "\u0081\u008D\u008F\u0090\u009D",
     false},
    {"CurlyQuotes", "\x93\x94", "\u201C\u201D", false},
    {"EuroAndLatin1Ends", "\x80\xA0\xFF", "\u20AC\u00A0\u00FF", false},
    {"HighBytesAmidLongAsciiRuns", "You smile\x92s broadly\x85 then wave\x97goodbye",
     "You smile\u2019s broadly\u2026 then wave\u2014goodbye", false},
    {"Utf8BytesWithoutMarkAreWindows1252", "\xC3\xA9", "\u00C3\u00A9", false},
    {"PartialUtf8MarkIsWindows1252", "\xEF\xBB", "\u00EF\u00BB", false},
    // UTF-8 behind a mark
    {"Utf8Mark",
     "\xEF\xBB\xBF"
     "A",
     "A", true},
    {"Utf8MarkOnly", "\xEF\xBB\xBF", "", true},
    {"Utf8MarkLongValid",
     "\xEF\xBB\xBF"
     "caf\xC3\xA9 with friends \xF0\x9F\x98\x80",
     "caf\u00E9 with friends \U0001F600", true},
    {"Utf8TruncatedAtEnd",
     "\xEF\xBB\xBF"
     "A\xE2\x82",
     "A\uFFFD", false},
    {"Utf8TruncatedFourByteAtEnd", "\xEF\xBB\xBF\xF0\x9F\x98", "\uFFFD", false},
    {"Utf8TruncatedMidText",
     "\xEF\xBB\xBF"
     "A\xE2\x82"
     "B",
     "A\uFFFDB", false},
    {"Utf8StrayContinuation",
     "\xEF\xBB\xBF\x80"
     "A",
     "\uFFFDA", false},
    {"Utf8OverlongIsTwoFaults", "\xEF\xBB\xBF\xC0\xAF", "\uFFFD\uFFFD", false},
    {"Utf8EncodedSurrogateIsThreeFaults", "\xEF\xBB\xBF\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", false},
    {"Utf8MarkTwiceKeepsSecond", "\xEF\xBB\xBF\xEF\xBB\xBF", "\uFEFF", true},
    // UTF-16
    {"Utf16LeAscii",
     std::string("\xFF\xFE"
                 "A\0",
                 4),
     "A", false},
    {"Utf16BeAscii", std::string("\xFE\xFF\0A", 4), "A", false},
    {"Utf16LeMarkOnly", "\xFF\xFE", "", true},
    {"Utf16BeMarkOnly", "\xFE\xFF", "", true},
    {"Utf16OddByte",
     "\xFF\xFE"
     "A",
     "\uFFFD", false},
    {"Utf16LeBmp", "\xFF\xFE\xE9\x00\xAC\x20"s, "\u00E9\u20AC", false},
    {"Utf16LePair", "\xFF\xFE\x3D\xD8\x00\xDE"s, "\U0001F600", false},
    {"Utf16BePair", "\xFE\xFF\xD8\x3D\xDE\x00"s, "\U0001F600", false},
    {"Utf16LoneLow",
     std::string("\xFF\xFE\x00\xDC"
                 "A\0",
                 6),
     "\uFFFDA", false},
    {"Utf16HighThenNonLow",
     std::string("\xFF\xFE\x3D\xD8"
                 "A\0",
                 6),
     "\uFFFDA", false},
    {"Utf16HighThenPair", "\xFF\xFE\x3D\xD8\x3D\xD8\x00\xDE"s, "\uFFFD\U0001F600", false},
    {"Utf16HighAtEnd",
     std::string("\xFF\xFE"
                 "A\0\x3D\xD8",
                 6),
     "A\uFFFD", false},
    {"Utf16HighThenOddByteIsOneFault",
     "\xFF\xFE\x3D\xD8"
     "A",
     "\uFFFD", false},
    {"Utf16BeLoneLow", "\xFE\xFF\xDC\x00"s, "\uFFFD", false},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class ClientTextDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(ClientTextDecode, Appends) {
  // Text already in the string shows that the decode adds to it and doesn't overwrite or clear it.
  std::string out = "kept:";
  decode_client_text(GetParam().bytes, out);
  EXPECT_EQ(out, "kept:" + GetParam().expected);
}

// The two halves of a decode that copies only what changes: the unchanged text is a part of the
// input, and the written decode fits the room promised for it.
TEST_P(ClientTextDecode, UnchangedTextIsAPartOfTheInput) {
  // Bound by reference because the pointer checks below compare addresses within this very string;
  // a copy would have other addresses.
  const std::string& in = GetParam().bytes;
  const auto same = unchanged_client_text(in);
  EXPECT_EQ(same.has_value(), GetParam().unchanged);
  if (same) {
    EXPECT_EQ(*same, GetParam().expected);
    // An empty result may point anywhere. Otherwise it must lie within the input: for Utf8Mark it
    // is the one byte after the three-byte mark.
    EXPECT_TRUE(same->empty() || (same->data() >= in.data() &&
                                  same->data() + same->size() <= in.data() + in.size()));
  }
  // The buffer gets its full room before the write, then shrinks to the returned length; zeros
  // left at the end would fail the comparison. This runs for unchanged texts too.
  std::string out(max_decoded_size(in.size()), '\0');
  out.resize(decode_client_text_into(in, out.data()));
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(All, ClientTextDecode, testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every windows-1252 byte decodes to the code point of the index, including the upper half
// that equals Latin-1.
TEST(ClientTextDecodeWindows1252, EveryHighByteIsOneCharacter) {
  // An int counter, since an unsigned char could never exceed 0xFF and the loop wouldn't end.
  for (int b = 0x80; b <= 0xFF; ++b) {
    std::string out;
    decode_client_text(std::string(1, static_cast<char>(b)), out);
    ASSERT_GE(out.size(), 2u) << b;
    ASSERT_LE(out.size(), 3u) << b;
    // From 0xA0 on, the code point equals the byte and takes two UTF-8 bytes. For 0xE9, 0xC0 | 3
    // is C3 and 0x80 | 0x29 is A9.
    if (b >= 0xA0) {
      EXPECT_EQ(out, std::string(
                         {static_cast<char>(0xC0 | b >> 6), static_cast<char>(0x80 | (b & 0x3F))}))
          << b;
    }
  }
}

TEST(ClientTextEncode, MarksOnlyNonAscii) {
  EXPECT_EQ(encode_client_text("wave"), "wave");
  EXPECT_EQ(encode_client_text(""), "");
  // Without the mark, C3 A9 would decode as two windows-1252 characters, so non-ASCII text needs
  // it to survive a round trip.
  EXPECT_EQ(encode_client_text("caf\u00E9"),
            "\xEF\xBB\xBF"
            "caf\xC3\xA9");
}

// 0x80 to 0x9F is where windows-1252 departs from Latin-1: every byte against the WHATWG index.
TEST(ClientTextDecodeWindows1252, ByteRange80To9FFollowsTheWhatwgIndex) {
  // Indexed by byte minus 0x80: 0x93 gives entry 19, the left curly quote. The bytes 81, 8D, 8F,
  // 90 and 9D map to the control characters of the same number.
  static constexpr const char* kIndex[32] = {
      "\u20AC", "\u0081", "\u201A", "\u0192", "\u201E", "\u2026", "\u2020", "\u2021",  // 80
      "\u02C6", "\u2030", "\u0160", "\u2039", "\u0152", "\u008D", "\u017D", "\u008F",  // 88
      "\u0090", "\u2018", "\u2019", "\u201C", "\u201D", "\u2022", "\u2013", "\u2014",  // 90
      "\u02DC", "\u2122", "\u0161", "\u203A", "\u0153", "\u009D", "\u017E", "\u0178",  // 98
  };
  for (int b = 0x80; b <= 0x9F; ++b) {
    std::string out;
    decode_client_text(std::string(1, static_cast<char>(b)), out);
    EXPECT_EQ(out, kIndex[b - 0x80]) << "byte 0x" << std::hex << b;
  }
}

}  // namespace
}  // namespace quillmoor::dat
