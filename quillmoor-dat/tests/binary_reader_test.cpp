/*
 * Tests the two layers of binary reading. BinaryReader returns a value or an error from each call,
 * and a failed read leaves its position alone. RecordCursor reads named fields through a
 * BinaryReader it shares by reference, returns plain values and holds the first error until
 * take_error hands it over, so a record can be read straight through and checked once at the end.
 */
#include "quillmoor_dat/binary_reader.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmoor::dat {
namespace {

std::span<const std::byte> as_bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

std::vector<std::string> frame_messages(const BinReadError& e) {
  std::vector<std::string> out;
  for (const ContextFrame& f : e.frames()) out.push_back(f.message);
  return out;
}

TEST(BinaryReader, ReadsLittleEndianAndFailsPastTheEnd) {
  const std::string data("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e", 14);
  BinaryReader in(as_bytes(data));
  EXPECT_EQ(in.read_u8().value(), 0x01);
  EXPECT_EQ(in.read_u16().value(), 0x0302);
  EXPECT_EQ(in.read_u32().value(), 0x07060504u);
  // One, two and four bytes are gone, so eight do not fit. The failed read consumes nothing, and
  // the next u32 starts at byte 08.
  auto tail = in.read_u64();  // 7 bytes left
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().message(), "failed to fill whole buffer");
  EXPECT_EQ(in.read_u32().value(), 0x0b0a0908u);
}

TEST(BinaryReader, AlignPastTheLargestPositionIsInvalidSeek) {
  // The start is 2^64 - 2, so the next multiple of 4 would be 2^64, which does not fit in 64 bits.
  BinaryReader in({}, std::numeric_limits<std::uint64_t>::max() - 1);
  auto r = in.align_to(4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid seek to a negative or overflowing position");
}

// After the first failure every read gives zero and the error keeps that field's frame, even when
// a later, smaller read would fit in what is left.
TEST(RecordCursor, FirstFailureSticks) {
  // The explicit length is needed: the data holds zero bytes, and a plain literal would end at the
  // first one.
  const std::string data("\x01\x00\x00\x00\x02\x03", 6);
  BinaryReader reader(as_bytes(data));
  RecordCursor in(reader, "Rec");
  EXPECT_EQ(in.u32("a"), 1u);
  // Two bytes are left for a four-byte field; the one-byte reads below would fit but must still
  // give zero.
  EXPECT_EQ(in.u32("b"), 0u);
  EXPECT_EQ(in.u8("c"), 0u);
  EXPECT_EQ(in.bytes<1>("d")[0], std::byte{0});
  EXPECT_TRUE(in.failed());
  auto error = in.take_error();
  ASSERT_TRUE(error);
  EXPECT_EQ(frame_messages(*error), std::vector<std::string>{"While parsing field 'b' in Rec"});
  EXPECT_EQ(error->inner_message(), "failed to fill whole buffer");
  EXPECT_EQ(reader.position(), 4u);
}

TEST(RecordCursor, ReadsFieldsInOrderWithoutError) {
  const std::string data("\x02\x00\x00\x00\x34\x12\x09", 7);
  BinaryReader reader(as_bytes(data));
  RecordCursor in(reader, "Rec");
  EXPECT_EQ(in.u32("count"), 2u);
  EXPECT_EQ(in.u16("value"), 0x1234u);
  EXPECT_EQ(in.bytes<1>("tail")[0], std::byte{9});
  EXPECT_FALSE(in.take_error());
  EXPECT_EQ(reader.position(), 7u);
}

// A nested record's failure gets the outer record's frame after its own; a failure already held by
// the outer record wins.
TEST(RecordCursor, NestedFailureAddsTheOuterFrame) {
  BinaryReader reader({});
  RecordCursor outer(reader, "Table");
  RecordCursor inner(reader, "Entry");
  inner.u8("text");
  outer.fail_within(inner.take_error(), "entries");
  auto error = outer.take_error();
  ASSERT_TRUE(error);
  EXPECT_EQ(frame_messages(*error),
            (std::vector<std::string>{"While parsing field 'text' in Entry",
                                      "While parsing field 'entries' in Table"}));

  RecordCursor first(reader, "Table");
  first.u8("count");
  RecordCursor late(reader, "Entry");
  late.u8("text");
  // The outer cursor already failed on 'count', so the nested error is dropped and adds no frame.
  first.fail_within(late.take_error(), "entries");
  EXPECT_EQ(frame_messages(*first.take_error()),
            std::vector<std::string>{"While parsing field 'count' in Table"});
}

}  // namespace
}  // namespace quillmoor::dat
