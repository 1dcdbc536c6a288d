/*
 * Checks the decoders of the archive's header, namespace and index records. A parameterized test
 * hands a decoder too few bytes and expects a single frame naming the field that ran out. A second
 * test stores a value at each field offset of an index record and decodes it, which ties the
 * offset constants to the order and widths the decoder uses.
 */
#include "archive/qet_format.h"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillmoor_dat/internal/endian.h"

namespace quillmoor::dat {
namespace {

std::span<const std::byte> as_bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Data cut inside a field yields exactly one frame, naming that field of that record.
struct FrameCase {
  const char* record;
  // Number of bytes the decoder gets; the field named is the first that does not fit in them
  // whole.
  std::size_t available;
  const char* field;
};

// For example, the offset of a QetEntry takes bytes 40 to 47, so 47 available bytes cut off its
// last one. With 36 bytes file_id has just been read whole, and type_id is named although none of
// it is there.
const FrameCase kFrameCases[] = {
    {"QetHeader", 0, "magic"},
    {"QetHeader", 7, "version"},
    {"QetHeader", 8, "entry_count"},
    {"QetHeader", 19, "index_offset"},
    {"QetHeader", 23, "metadata_size"},
    {"QetNamespaceIndexEntry", 31, "namespace"},
    {"QetNamespaceIndexEntry", 35, "start_index"},
    {"QetNamespaceIndexEntry", 39, "entry_count"},
    {"QetEntry", 0, "namespace"},
    {"QetEntry", 33, "file_id"},
    {"QetEntry", 36, "type_id"},
    {"QetEntry", 47, "offset"},
    {"QetEntry", 51, "size"},
    {"QetEntry", 55, "comp_size"},
    {"QetEntry", 56, "flags"},
    {"QetEntry", 57, "storage_id"},
    {"QetEntry", 59, "reserved"},
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.record << "." << c.field; }

class RecordDecoderFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(RecordDecoderFrames, NameTheFieldThatRanOut) {
  const FrameCase& c = GetParam();
  // The magic is filled with 0x01 as well, so the header cases beyond it need a decoder that reads
  // on without judging values.
  const std::string data(c.available, '\x01');
  BinaryReader in(as_bytes(data));
  std::optional<BinReadError> error;
  const std::string_view record = c.record;
  if (record == "QetHeader") {
    if (auto r = decode_qet_header(in); !r) error = std::move(r.error());
  } else if (record == "QetNamespaceIndexEntry") {
    if (auto r = decode_namespace_record(in); !r) error = std::move(r.error());
  } else {
    // Any other record name lands here; a misspelt one would then fail on the frame text below.
    if (auto r = decode_index_record(in); !r) error = std::move(r.error());
  }
  ASSERT_TRUE(error);
  ASSERT_EQ(error->frames().size(), 1u);
  EXPECT_EQ(error->frames()[0].message,
            fmt::format("While parsing field '{}' in {}", c.field, c.record));
  EXPECT_TRUE(error->frames()[0].file.ends_with("src/archive/qet_format.h"))
      << error->frames()[0].file;
  // The exact line is left open so that edits to the decoder's header do not break the test.
  EXPECT_GT(error->frames()[0].line, 0u);
  EXPECT_EQ(error->inner_message(), "failed to fill whole buffer");
}

INSTANTIATE_TEST_SUITE_P(All, RecordDecoderFrames, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) {
                           // The record is part of the name because entry_count occurs in two of
                           // them. The dot that PrintTo uses is not allowed in a test name.
                           return std::string(info.param.record) + "_" + info.param.field;
                         });

// The decoder reads fields in file order; the offsets the writer and the test builder patch at
// must agree with it.
TEST(RecordDecoders, IndexRecordFieldsInFileOrder) {
  std::string raw(kQetIndexRecordSize, '\0');
  raw.replace(kEntryNameAt, 3, "abc");
  const auto put = [&](std::size_t at, std::uint64_t v, std::size_t width) {
    store_le(raw.data() + at, v, width);
  };
  // The fields get differing values, so two swapped offsets would show up in the decoded record.
  put(kEntryFileIdAt, 0x0E000007, 4);
  put(kEntryTypeIdAt, 0x11223344, 4);
  put(kEntryOffsetAt, 0x0102030405060708, 8);
  put(kEntrySizeAt, 100, 4);
  put(kEntryCompSizeAt, 90, 4);
  put(kEntryFlagsAt, 0x05, 1);
  put(kEntryStorageIdAt, 9, 1);
  put(kEntryReservedAt, 0xBEEF, 2);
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
  // Stored low byte first, 0xBEEF begins with 0xEF.
  EXPECT_EQ(r.reserved[0], std::byte{0xEF});
  // Ending exactly at the record size shows that no bytes are left over, so the next record would
  // start in the right place.
  EXPECT_EQ(in.position(), kQetIndexRecordSize);
}

}  // namespace
}  // namespace quillmoor::dat
