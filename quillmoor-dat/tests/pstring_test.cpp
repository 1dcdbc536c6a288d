/*
 * Feeds byte strings to the reader of length-prefixed text and checks the text, the position
 * afterwards and the wording of errors. Each table row gives the bytes, a start position and a
 * prefix width, and a parameterized test compares one read with the expected text or error. Two
 * more tests check that a refused width consumes nothing and that reads can follow each other
 * directly.
 */
#include "quillmoor_dat/pstring.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quillmoor_dat/client_text.h"

namespace quillmoor::dat {
namespace {

// A prefix cut short and a text cut short give this same message.
constexpr std::string_view kEof = "failed to fill whole buffer";

// The span only views the string, which must outlive any reader built on it, so pass a named
// string and not a temporary.
std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

struct PStringCase {
  const char* name;
  std::string bytes;
  std::uint64_t start;
  std::uint32_t width;
  std::optional<std::string> text;  // nothing: the read fails with `error`
  std::uint64_t end;                // position after a successful read
  std::string error;
};

// Explicit lengths keep the zero bytes, which would otherwise end a literal, and splits such as
// "\x05" "ABC" stop the hex escape from taking in the letters. In Width2Abc the length 3 leaves D
// unread, so the end is 2 + 3 = 5. In LengthCountsTheMark the length 4 covers the three-byte mark
// and A: the mark is dropped from the text, yet the end is 2 + 4 = 6.
const PStringCase kPStringCases[] = {
    {"Width2Empty", std::string("\0\0", 2), 0, 2, "", 2, ""},
    {"Width2Abc",
     std::string("\x03\0"
                 "ABCD",
                 6),
     0, 2, "ABC", 5, ""},
    {"Width1", "\x02hiX", 0, 1, "hi", 3, ""},
    {"Width4", std::string("\x02\0\0\0hi", 6), 0, 4, "hi", 6, ""},
    {"Width2FromMidBuffer", std::string("xx\x01\0Z", 5), 2, 2, "Z", 5, ""},
    {"LengthCountsTheMark",
     std::string("\x04\0\xEF\xBB\xBF"
                 "A",
                 6),
     0, 2, "A", 6, ""},
    {"Width2Windows1252", std::string("\x02\0\x93\x94", 4), 0, 2, "\u201C\u201D", 4, ""},
    {"Width1BytesShort",
     "\x05"
     "ABC",
     0, 1, std::nullopt, 0, std::string(kEof)},
    {"Width2PrefixShort", "\x01", 0, 2, std::nullopt, 0, std::string(kEof)},
    {"Width4PrefixShort", std::string("\x01\0\0", 3), 0, 4, std::nullopt, 0, std::string(kEof)},
    {"Width4HugeLength", "\xFF\xFF\xFF\xFF\xE9\xE9\xE9", 0, 4, std::nullopt, 0, std::string(kEof)},
    {"StartPastEnd",
     "\x01"
     "A",
     5, 1, std::nullopt, 0, std::string(kEof)},
    {"Width3", std::string("\x01\0\0A", 4), 0, 3, std::nullopt, 0,
     "Unsupported PString length size at 0x0"},
    {"Width3AtOffset", std::string(40, 'a'), 0x1f, 3, std::nullopt, 0,
     "Unsupported PString length size at 0x1f"},
    {"Width0",
     "\x01"
     "A",
     1, 0, std::nullopt, 0, "Unsupported PString length size at 0x1"},
    {"Width8", std::string(16, '\0'), 0, 8, std::nullopt, 0,
     "Unsupported PString length size at 0x0"},
};

void PrintTo(const PStringCase& c, std::ostream* os) { *os << c.name; }

class PStringRead : public testing::TestWithParam<PStringCase> {};

TEST_P(PStringRead, TextOrError) {
  const PStringCase& c = GetParam();
  // A start past the end is accepted here; it is the read that fails.
  BinaryReader reader(bytes_of(c.bytes), c.start);
  auto owned = read_pstring(reader, c.width);
  if (c.text) {
    ASSERT_TRUE(owned) << owned.error().message();
    EXPECT_EQ(*owned, *c.text);
    EXPECT_EQ(reader.position(), c.end);
  } else {
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error().message(), c.error);
    EXPECT_TRUE(owned.error().frames().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(All, PStringRead, testing::ValuesIn(kPStringCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PStringReadWidth, UnsupportedWidthLeavesPositionAlone) {
  const std::string data(8, '\x01');
  BinaryReader reader(bytes_of(data), 3);
  auto text = read_pstring(reader, 3);
  ASSERT_FALSE(text);
  // The width is judged before any byte is consumed.
  EXPECT_EQ(reader.position(), 3u);
  // The stored message leaves out the position, which the full error text appends as "at 0x3".
  const auto* assertion = std::get_if<BinReadError::Assertion>(&text.error().kind());
  ASSERT_NE(assertion, nullptr);
  EXPECT_EQ(assertion->position, 3u);
  EXPECT_EQ(assertion->message, "Unsupported PString length size");
}

TEST(PStringReadSequence, NextStringStartsRightAfterTheBytes) {
  // The six bytes are 1 + 1, 1 + 2 and 1 + 0; the explicit length keeps the last zero, which is
  // the prefix of the empty third string.
  const std::string data(
      "\x01"
      "a"
      "\x02"
      "bc"
      "\x00",
      6);
  BinaryReader reader(bytes_of(data));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto text = read_pstring(reader, 1);
    ASSERT_TRUE(text);
    got.push_back(*text);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "bc", ""}));
  EXPECT_EQ(reader.remaining(), 0u);
}

}  // namespace
}  // namespace quillmoor::dat
