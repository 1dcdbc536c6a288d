/*
 * Checks that the raw decode and encode of a chat pose table lose no byte, and that the raw decode
 * accepts and refuses the same input as the ordinary decoder. Sample tables come from
 * ChatPoseTableWriter, some then altered or cut, and go through both decoders; other raw tables
 * are filled by hand to reach the encoder's padding and limits. The layout behind the numbers here
 * is a 4-byte id, then two maps, each a 16-bit count, a 16-bit ignored word and its entries. A
 * string is a 16-bit length, its text and padding up to a multiple of four bytes.
 */
#include "quillmoor_dat/raw_chat_pose_table.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_testing/counters.h"
#include "quillmoor_testing/must.h"

namespace quillmoor::dat {
namespace {

using quillmoor::testing::must;

// A view, not a copy: the string behind `s` must outlive whatever still reads the span.
std::span<const std::byte> bytes_of(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Reduces an error's frames to their messages, in order, so that two errors can be compared and
// printed as plain vectors.
std::vector<std::string> frame_messages(const BinReadError& e) {
  std::vector<std::string> out;
  for (const ContextFrame& f : e.frames()) out.push_back(f.message);
  return out;
}

// Lengths 4, 5, 5, 6, 7: every padding width from 0 to 3 occurs.
std::string one_each() {
  return must(ChatPoseTableWriter()
                  .add_token("wave", "Wave!")
                  .add_pose("Wave!", "You wa", "X waves")
                  .build());
}

// Repeated keys, both ignored words set, marked texts, non-zero padding after the pose value.
std::string awkward() {
  std::string t = must(ChatPoseTableWriter()
                           .set_id(0xDEADBEEF)
                           .set_ignored_words(0xFFFF, 0x1234)
                           .add_token("wave", "Wave!")
                           .add_token(std::string_view("\xFF\xFE"
                                                       "w\0",
                                                       4),
                                      "Bow")
                           .add_token("wave", "Again")
                           .add_pose("", "\xEF\xBB\xBF", "\x93odd\x94")
                           .add_pose("", "x", "xyz")
                           .build());
  // The id and first map head take 8 bytes and "wave" with its length and padding 8 more, so
  // "Wave!" has its length at 16, its text at 18 to 22 and its one padding byte at 23.
  t[23] = '\x7F';
  return t;
}

struct Shape {
  const char* name;
  std::string bytes;
};

// OneEach is 56 bytes long: "X waves" starts at 44 with its length, its text ends at 53, and three
// padding bytes follow. Cutting at 53 or 54 therefore takes padding only, and the encode must not
// put it back. With an empty second map the tail starts right after that map's head, not after a
// string.
std::vector<Shape> shapes() {
  const std::string each = one_each();
  return {
      {"Empty", must(ChatPoseTableWriter().build())},
      {"OneEach", each},
      {"Awkward", awkward()},
      {"FinalPaddingCutToNothing", each.substr(0, 53)},
      {"FinalPaddingCutToOneByte", each.substr(0, 54)},
      {"TrailingBytes", each + "not a table"},
      {"TrailingAfterEmptyEmoteMap",
       must(ChatPoseTableWriter().add_token("a", "b").build()) + "\x01\x02\x03"},
  };
}

// The lossless decode accepts what the decoder accepts, and the encode rebuilds every byte.
TEST(RawChatPoseTable, DecodeThenEncodeGivesBackTheBytes) {
  for (const Shape& shape : shapes()) {
    auto raw = decode_raw_chat_pose_table(bytes_of(shape.bytes));
    ASSERT_TRUE(raw) << shape.name << ": " << raw.error().message();
    // The ordinary decoder gets its own copy of the bytes, as it takes a ByteBuffer where the raw
    // one takes a span.
    EXPECT_TRUE(decode_chat_pose_table(
        quillmoor::testing::must(ByteBuffer::copy_of(bytes_of(shape.bytes)))))
        << shape.name;
    auto encoded = encode_raw_chat_pose_table(*raw);
    ASSERT_TRUE(encoded) << shape.name << ": " << encoded.error().message();
    EXPECT_EQ(*encoded, shape.bytes) << shape.name;
  }
}

TEST(RawChatPoseTable, KeepsEveryEntryInStoredOrder) {
  const std::string bytes = awkward();
  auto raw = decode_raw_chat_pose_table(bytes_of(bytes));
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->id, 0xDEADBEEFu);
  EXPECT_EQ(raw->token_word, 0xFFFFu);
  EXPECT_EQ(raw->pose_word, 0x1234u);
  ASSERT_EQ(raw->tokens.size(), 3u);
  EXPECT_EQ(raw->tokens[0].token.bytes, "wave");
  EXPECT_EQ(raw->tokens[0].pose.padding, std::string("\x7F", 1));
  EXPECT_EQ(raw->tokens[1].token.bytes, std::string("\xFF\xFE"
                                                    "w\0",
                                                    4));
  EXPECT_EQ(raw->tokens[2].pose.bytes, "Again");
  ASSERT_EQ(raw->poses.size(), 2u);
  EXPECT_EQ(raw->poses[0].my_emote.bytes, "\xEF\xBB\xBF");
  EXPECT_EQ(raw->poses[1].other_emote.bytes, "xyz");
  // "xyz" and its length make 5 bytes, so 3 more reach the boundary; they are reported in the
  // tail.
  EXPECT_EQ(raw->tail, std::string(3, '\0'));  // the last string's padding
}

// Cut at every length, the lossless decode fails exactly where the decoder does, with its error.
TEST(RawChatPoseTable, FailsLikeTheDecoderAtEveryLength) {
  const std::string full = awkward() + "tail";
  // The last text of the awkward table ends at byte 93 of 96, and "tail" makes 100. Cuts from 93
  // on lose only final padding or trailing bytes, while shorter ones lose part of the table
  // itself. The bound is inclusive so that the uncut input is compared too.
  for (std::size_t len = 0; len <= full.size(); ++len) {
    const std::string cut = full.substr(0, len);
    auto raw = decode_raw_chat_pose_table(bytes_of(cut));
    auto decoded =
        decode_chat_pose_table(quillmoor::testing::must(ByteBuffer::copy_of(bytes_of(cut))));
    ASSERT_EQ(bool(raw), bool(decoded)) << "length " << len;
    if (!raw) {
      EXPECT_EQ(raw.error().inner_message(), decoded.error().inner_message()) << "length " << len;
      EXPECT_EQ(frame_messages(raw.error()), frame_messages(decoded.error())) << "length " << len;
    }
  }
}

TEST(RawChatPoseTable, EncodePadsWithWhatIsGivenThenZeros) {
  RawChatPoseTable table;
  // "a" with its length fills 3 bytes, so only the first of its four padding bytes is written;
  // "bc" fills 4, so its \x05 is dropped.
  table.tokens.push_back({{"a", "\x01\x02\x03\x04"}, {"bc", "\x05"}});  // needs 1 byte, then 0
  // "d" needs one byte and is given none, so a zero is written; the empty text needs two and gets
  // \x09 and a zero; "e" needs one and takes \x07.
  table.poses.push_back({{"d", ""}, {"", "\x09"}, {"e", "\x07\x08"}});
  const std::string expected(
      "\0\0\0\0"
      "\x01\0\0\0"
      "\x01\0a\x01"
      "\x02\0bc"
      "\x01\0\0\0"
      "\x01\0d\0"
      "\0\0\x09\0"
      "\x01\0e\x07",
      32);
  auto encoded = encode_raw_chat_pose_table(table);
  ASSERT_TRUE(encoded) << encoded.error().message();
  EXPECT_EQ(*encoded, expected);

  // A tail replaces the last string's padding, whatever that padding says.
  table.tail = "Z";
  encoded = encode_raw_chat_pose_table(table);
  ASSERT_TRUE(encoded) << encoded.error().message();
  // The first 31 bytes stay, and "Z" stands where \x07, the padding of "e", was.
  EXPECT_EQ(*encoded, expected.substr(0, 31) + "Z");
}

RawChatPoseTable with_tokens(std::vector<RawTokenEntry> tokens) {
  RawChatPoseTable t;
  t.tokens = std::move(tokens);
  return t;
}

RawChatPoseTable with_poses(std::vector<RawPoseEntry> poses) {
  RawChatPoseTable t;
  t.poses = std::move(poses);
  return t;
}

// Each case is one past the limit of 65535, in a text's length or in a map's count. The entry
// numbers in the messages count from 0, hence "entry 1" for the second token.
TEST(RawChatPoseTable, EncodeRejectsWhatSixteenBitsCannotSay) {
  const std::string long_text(65536, 'x');
  const RawChatPoseString too_long{long_text, ""};
  struct Case {
    const char* name;
    RawChatPoseTable table;
    std::string message;
  };
  const Case cases[] = {
      {"LongToken", with_tokens({{}, {too_long, {}}}),
       "chat_pose_hash entry 1: key of 65536 bytes does not fit a 16-bit length"},
      {"LongOther", with_poses({{{}, {}, too_long}}),
       "chat_emote_hash entry 0: other_emote of 65536 bytes does not fit a 16-bit length"},
      {"ManyTokens", with_tokens(std::vector<RawTokenEntry>(65536)),
       "chat_pose_hash has 65536 entries; its count holds 65535 at most"},
  };
  for (const Case& c : cases) {
    auto encoded = encode_raw_chat_pose_table(c.table);
    ASSERT_FALSE(encoded) << c.name;
    EXPECT_EQ(encoded.error().message(), c.message) << c.name;
  }
  // The limits themselves still fit.
  const RawChatPoseString longest{std::string_view(long_text).substr(1), ""};
  EXPECT_TRUE(encode_raw_chat_pose_table(with_tokens({{longest, longest}})));
  EXPECT_TRUE(encode_raw_chat_pose_table(with_poses(std::vector<RawPoseEntry>(65535))));
}

// Like the decoder's maps, the entry lists are sized by what the data can hold, not by the count.
TEST(RawChatPoseTable, HostileCountReservesOnlyWhatTheDataHolds) {
  // The count claims 65535 entries, but after the 8 bytes of id and map head only a one-character
  // key follows, so the decode has to fail.
  const std::string bytes(
      "\x01\x00\x00\x00"
      "\xFF\xFF\x00\x00"
      "\x01\x00"
      "a",
      11);
  std::size_t largest = 0;
  {
    const testing::LargestAllocation peak;
    auto raw = decode_raw_chat_pose_table(bytes_of(bytes));
    // Read before the assertion, so that nothing the test macros allocate is counted.
    largest = peak.bytes();
    ASSERT_FALSE(raw);
  }
  if (testing::LargestAllocation::supported()) {
    EXPECT_LT(largest, 4096u);  // room for 65,535 entries would be 4 MiB
  }
}

}  // namespace
}  // namespace quillmoor::dat
