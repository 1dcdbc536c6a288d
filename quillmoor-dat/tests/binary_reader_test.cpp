#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archive/qet_format.h"
#include "quillmoor_dat/binary_reader.h"

namespace quillmoor::dat {
namespace {

std::span<const std::byte> as_bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string rule(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\u2501";
  return out;
}

TEST(BinaryReader, ReadsLittleEndianAndFailsPastTheEnd) {
  const std::string data("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e", 14);
  BinaryReader in(as_bytes(data));
  EXPECT_EQ(in.read_u8().value(), 0x01);
  EXPECT_EQ(in.read_u16().value(), 0x0302);
  EXPECT_EQ(in.read_u32().value(), 0x07060504u);
  auto tail = in.read_u64();  // 7 bytes left
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().message(), "failed to fill whole buffer");
  EXPECT_EQ(in.read_u32().value(), 0x0b0a0908u);
}

TEST(BinaryReader, AlignPastTheLargestPositionIsInvalidSeek) {
  BinaryReader in({}, std::numeric_limits<std::uint64_t>::max() - 1);
  auto r = in.align_to(4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid seek to a negative or overflowing position");
}

TEST(BinReadErrorText, AssertionShowsLowerCaseHexPosition) {
  EXPECT_EQ(BinReadError::assertion(0x1AF, "bad length").message(), "bad length at 0x1af");
}

TEST(BinReadErrorText, OneFrameReport) {
  const auto where = SourceLocation::current();
  const BinReadError e = BinReadError::eof().with_field("count", "QetMeta", where);
  const std::string at = std::string(where.file_name()) + ":" + std::to_string(where.line());
  EXPECT_EQ(e.message(), "\n" + rule(40) + " Backtrace " + rule(40) + "\n\n" +
                             " 0: \x1b[1mError: failed to fill whole buffer\x1b[22m\n"
                             "           \x1b[1mWhile parsing field 'count' in QetMeta\x1b[22m\n"
                             "     at " + at + "\n"
                             "\n" + rule(91) + "\n\n");
  EXPECT_EQ(e.inner_message(), "failed to fill whole buffer");
}

TEST(BinReadErrorText, TwoFrameReportListsInnermostFirst) {
  const auto inner = SourceLocation::current();
  const auto outer = SourceLocation::current();
  const BinReadError e =
      BinReadError::assertion(16, "odd").with_field("text", "Entry", inner).with_field("entries", "Table", outer);
  const auto at = [](const SourceLocation& l) {
    return std::string(l.file_name()) + ":" + std::to_string(l.line());
  };
  EXPECT_EQ(e.message(), "\n" + rule(40) + " Backtrace " + rule(40) + "\n\n" +
                             " 0: \x1b[1mError: odd at 0x10\x1b[22m\n"
                             "           \x1b[1mWhile parsing field 'text' in Entry\x1b[22m\n"
                             "     at " + at(inner) + "\n" +
                             " 1: \x1b[1mWhile parsing field 'entries' in Table\x1b[22m\n"
                             "     at " + at(outer) + "\n" +
                             "\n" + rule(91) + "\n\n");
}

// Data cut inside a field yields exactly one frame, naming that field of that record.
struct FrameCase {
  const char* record;
  std::size_t available;
  const char* field;
};

const FrameCase kFrameCases[] = {
    {"QetHeader", 0, "magic"},          {"QetHeader", 7, "version"},
    {"QetHeader", 8, "entry_count"},    {"QetHeader", 19, "index_offset"},
    {"QetHeader", 23, "metadata_size"}, {"QetNamespaceIndexEntry", 31, "namespace"},
    {"QetNamespaceIndexEntry", 35, "start_index"}, {"QetNamespaceIndexEntry", 39, "entry_count"},
    {"QetEntry", 0, "namespace"},       {"QetEntry", 33, "file_id"},
    {"QetEntry", 36, "type_id"},        {"QetEntry", 47, "offset"},
    {"QetEntry", 51, "size"},           {"QetEntry", 55, "comp_size"},
    {"QetEntry", 56, "flags"},          {"QetEntry", 57, "storage_id"},
    {"QetEntry", 59, "reserved"},
};

class RecordDecoderFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(RecordDecoderFrames, NameTheFieldThatRanOut) {
  const FrameCase& c = GetParam();
  const std::string data(c.available, '\x01');
  BinaryReader in(as_bytes(data));
  std::optional<BinReadError> error;
  const std::string_view record = c.record;
  if (record == "QetHeader") {
    if (auto r = decode_qet_header(in); !r) error = std::move(r.error());
  } else if (record == "QetNamespaceIndexEntry") {
    if (auto r = decode_namespace_record(in); !r) error = std::move(r.error());
  } else {
    if (auto r = decode_index_record(in); !r) error = std::move(r.error());
  }
  ASSERT_TRUE(error);
  ASSERT_EQ(error->frames().size(), 1u);
  EXPECT_EQ(error->frames()[0].message, fmt::format("While parsing field '{}' in {}", c.field, c.record));
  EXPECT_TRUE(error->frames()[0].file.ends_with("src/archive/qet_format.h")) << error->frames()[0].file;
  EXPECT_GT(error->frames()[0].line, 0u);
  EXPECT_EQ(error->inner_message(), "failed to fill whole buffer");
}

INSTANTIATE_TEST_SUITE_P(All, RecordDecoderFrames, ::testing::ValuesIn(kFrameCases), [](const auto& info) {
  return std::string(info.param.record) + "_" + info.param.field;
});

TEST(RecordDecoders, IndexRecordFieldsInFileOrder) {
  std::string raw(60, '\0');
  raw.replace(0, 3, "abc");
  const auto put = [&](std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) raw[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(32, 0x0E000007, 4);
  put(36, 0x11223344, 4);
  put(40, 0x0102030405060708, 8);
  put(48, 100, 4);
  put(52, 90, 4);
  put(56, 0x05, 1);
  put(57, 9, 1);
  put(58, 0xBEEF, 2);
  BinaryReader in(as_bytes(raw));
  const RawIndexRecord r = decode_index_record(in).value();
  EXPECT_EQ(std::to_integer<char>(r.namespace_bytes[2]), 'c');
  EXPECT_EQ(r.file_id, 0x0E000007u);
  EXPECT_EQ(r.type_id, 0x11223344u);
  EXPECT_EQ(r.offset, 0x0102030405060708u);
  EXPECT_EQ(r.size, 100u);
  EXPECT_EQ(r.comp_size, 90u);
  EXPECT_EQ(r.flags, 0x05);
  EXPECT_EQ(r.storage_id, 9);
  EXPECT_EQ(r.reserved[0], std::byte{0xEF});
  EXPECT_EQ(in.position(), 60u);
}

}  // namespace
}  // namespace quillmoor::dat
