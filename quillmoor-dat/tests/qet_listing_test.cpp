// The tools' view of an index: the streamed walk, lookups that keep their errors, and reads of an
// entry by its record.
#include <string.h>  // strnlen
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quillmoor_dat/byte_buffer.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/counters.h"
#include "quillmoor_testing/memfd.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/qet_archive_builder.h"
#include "quillmoor_testing/temp_dir.h"

namespace quillmoor::dat {
namespace {

using testing::IoCounter;
using testing::LargestAllocation;
using testing::must;
using testing::QetArchiveBuilder;
using testing::TempDir;
using EntryInfo = QetReader::EntryInfo;

// Collects the records in the order visited. A failed walk becomes an exception so that callers
// can use the result directly; tests that expect a failure call for_each_entry themselves.
std::vector<EntryInfo> walk(const QetReader& reader) {
  std::vector<EntryInfo> seen;
  auto walked = reader.for_each_entry([&](const EntryInfo& e) {
    seen.push_back(e);
    return true;
  });
  if (!walked) throw std::runtime_error(walked.error().message());
  return seen;
}

// The fields are listed by hand: one added to EntryInfo has to be added here too, or a difference
// in it goes unnoticed.
bool same(const EntryInfo& a, const EntryInfo& b) {
  return a.namespace_bytes == b.namespace_bytes && a.file_id == b.file_id && a.offset == b.offset &&
         a.size == b.size && a.comp_size == b.comp_size && a.flags == b.flags &&
         a.type_id == b.type_id && a.storage_id == b.storage_id;
}

// Runs of 3, 0 and 2,500 records: the walk crosses its chunk size twice and steps over an empty
// run.
QetWriter three_runs() {
  // In run a the type id is 7 + i, so the third record has 9. In run c the odd values of i are
  // fallbacks, which makes ids 1001 and 3499 fallbacks in the tests below.
  QetWriter w;
  for (std::uint32_t i = 0; i < 3; ++i) w.add("a", i, "alpha", {.type_id = 7 + i, .storage_id = 2});
  w.add_namespace("b");
  for (std::uint32_t i = 0; i < 2500; ++i)
    w.add("c", 1000 + i, std::to_string(i), {.fallback = i % 2 == 1});
  return w;
}

TEST(QetListingWalk, VisitsEveryRecordInIndexOrder) {
  const QetArchiveBuilder b(three_runs());
  const QetReader reader = must(testing::open_bytes(b.bytes()));
  const std::vector<EntryInfo> seen = walk(reader);
  ASSERT_EQ(seen.size(), 2503U);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The lookup's own read of the record agrees field by field.
    const auto* name = reinterpret_cast<const char*>(seen[i].namespace_bytes.data());
    // A label that fills the whole field has no terminating zero, so the search for its end is
    // bounded by the field's size.
    const std::string_view label(name, ::strnlen(name, seen[i].namespace_bytes.size()));
    ASSERT_TRUE(same(seen[i], must(reader.find_entry({label, seen[i].file_id})))) << "record " << i;
    EXPECT_EQ(seen[i].offset, b.layout().data_offsets[i]) << "record " << i;
  }
  EXPECT_EQ(seen[2].type_id, 9U);
  EXPECT_EQ(seen[2].storage_id, 2U);
  // The last record is at 3 + 2500 - 1 = 2502 and has i = 2499, hence the id 1000 + 2499 = 3499
  // and, i being odd, the fallback flag.
  EXPECT_EQ(seen[2502].file_id, 3499U);
  EXPECT_TRUE(seen[2502].is_fallback());
}

TEST(QetListingWalk, StopsWhenTheVisitorSaysSo) {
  const QetReader reader = must(testing::open_bytes(QetArchiveBuilder(three_runs()).bytes()));
  // Created after the archive is open, so that reads made while opening are not counted.
  const IoCounter io;
  int visits = 0;
  // The sixth call returns false and ends the walk; stopping early is still a success, not an
  // error.
  ASSERT_TRUE(reader.for_each_entry([&](const EntryInfo&) { return ++visits < 6; }));
  EXPECT_EQ(visits, 6);
  EXPECT_EQ(io.preads(), 1U);  // the first chunk only
}

TEST(QetListingWalk, MemoryStaysTheSameWhateverTheIndexSize) {
  if (!LargestAllocation::supported()) GTEST_SKIP() << "operator new is the sanitizer's here";
  QetWriter w;
  // Empty entries keep the data out of the way: the 20,000 index records are what a careless walk
  // would load at once.
  for (std::uint32_t i = 0; i < 20'000; ++i) w.add("n", i, "");
  const QetReader reader = must(testing::open_bytes(must(w.build())));
  // Measuring starts only now, because building and opening the archive allocate large buffers of
  // their own.
  const LargestAllocation peak;
  std::uint64_t visits = 0;
  ASSERT_TRUE(reader.for_each_entry([&](const EntryInfo&) {
    ++visits;
    return true;
  }));
  EXPECT_EQ(visits, 20'000U);
  EXPECT_LE(peak.bytes(), 64U * 1024);  // one chunk, not the 1.2 MB index
}

TEST(QetListingWalk, IndexThatCannotBeReadIsAnError) {
  TempDir dir;
  // A real file is needed here, since the test shortens it by its path while the reader has it
  // open.
  const std::string path = dir.write("shrinks.qet", QetArchiveBuilder(three_runs()).bytes());
  const QetReader reader = must(QetReader::open(path));
  ASSERT_EQ(::truncate(path.c_str(), 2000), 0);  // the index is gone after opening
  auto walked = reader.for_each_entry([](const EntryInfo&) { return true; });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message(), "IO error: failed to fill whole buffer");
}

TEST(QetListingFlags, NamedAccessorsAndTheBitsReadersIgnore) {
  struct Case {
    QetEntryOptions options;
    std::uint8_t flags;
    bool compressed, fallback;
    std::uint8_t ignored;
  };
  // In the fourth case 0x01 for compression, 0x04 for the fallback and the ignored 0xF2 combine to
  // 0xF7, and the accessors must take them apart again.
  const Case cases[] = {
      {{}, 0x00, false, false, 0x00},
      {{.compress = true}, 0x01, true, false, 0x00},
      {{.fallback = true}, 0x04, false, true, 0x00},
      {{.compress = true, .fallback = true, .ignored_flags = 0xF2}, 0xF7, true, true, 0xF2},
      // Bits the options name are theirs alone: an ignored-bits value cannot set or clear them.
      {{.ignored_flags = 0x05}, 0x00, false, false, 0x00},
  };
  for (const Case& c : cases) {
    const QetReader reader =
        must(testing::open_bytes(must(QetWriter().add("n", 1, "x", c.options).build())));
    const EntryInfo entry = walk(reader).at(0);
    EXPECT_EQ(entry.flags, c.flags);
    // The cast to int makes the flags print as a number instead of a character.
    EXPECT_EQ(entry.is_compressed(), c.compressed) << int{c.flags};
    EXPECT_EQ(entry.is_fallback(), c.fallback) << int{c.flags};
    EXPECT_EQ(entry.ignored_flags(), c.ignored) << int{c.flags};
    // The entry must still read back, whatever ignored bits are set.
    EXPECT_EQ(must(reader.read_entry(entry)).as_chars(), "x");
  }
}

TEST(QetListingFind, KeepsTheErrorThatMetadataProbesTurnIntoAbsence) {
  TempDir dir;
  const std::string path = dir.write("a.qet", QetArchiveBuilder(three_runs()).bytes());
  const QetReader reader = must(QetReader::open(path));
  // Id 1001 is i = 1, whose data is the one character "1".
  const EntryInfo found = must(reader.find_entry({"c", 1001}));
  EXPECT_EQ(found.size, 1U);
  EXPECT_TRUE(found.is_fallback());
  // The namespace b exists but has no records, so this is a missing file and not a namespace
  // error.
  EXPECT_TRUE(reader.find_entry({"b", 1}).error().is<DatError::NotFound>());
  EXPECT_TRUE(reader.find_entry({"", 1}).error().is<DatError::InvalidNamespace>());

  ASSERT_EQ(::truncate(path.c_str(), 2000), 0);
  // Id 3000 was in the index before the file was cut. The metadata probe can only say that it is
  // absent, while find_entry reports the failed read.
  EXPECT_FALSE(reader.get_metadata_by_key({"c", 3000}));
  auto lost = reader.find_entry({"c", 3000});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "IO error: failed to fill whole buffer");
}

TEST(QetListingRead, ReachesRecordsThatNoLookupServes) {
  QetWriter w;
  // Two records share one key. A lookup by key cannot ask for a particular one of them, but the
  // walk yields both, and each record leads to its own bytes.
  w.add("n", 5, "first")
      .add("n", 5, "second")
      .add("n", 6, std::string(300, 'z'), {.compress = true});
  QetArchiveBuilder b(w);
  b.set_entry_size(2, 299);  // decompresses to 300 bytes
  const QetReader reader = must(testing::open_bytes(b.bytes()));
  const std::vector<EntryInfo> records = walk(reader);
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(must(reader.read_entry(records[0])).as_chars(), "first");
  EXPECT_EQ(must(reader.read_entry(records[1])).as_chars(), "second");
  // The same checks as a lookup's read: a record's error is the one get_file_by_key gives.
  auto bad = reader.read_entry(records[2]);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), reader.get_file_by_key({"n", 6}).error().message());
  EXPECT_EQ(bad.error().message(), "Failed to recover compressed file 00000006");
}

// Buffers kept from entry to entry, growing and shrinking, give what fresh ones give: the same
// bytes and the same errors.
TEST(QetReaderEntries, ReusedBuffersGiveTheBytesAndErrorsOfFreshOnes) {
  QetWriter w;
  const std::string big(300'000, 'b'), small = "small";
  // Large and small, compressed and plain entries alternate, so the kept buffers have to grow and
  // shrink. The empty entry and the failing last one check that nothing from an earlier entry
  // shows through.
  w.add("ns", 1, big, {.compress = true})
      .add("ns", 2, small)
      .add("ns", 3, big)
      .add("ns", 4, small, {.compress = true})
      .add("ns", 5, "", {.compress = true})
      .add("ns", 6, big + big, {.compress = true})
      .add("ns", 7, small, {.compress = true});
  QetArchiveBuilder archive(w);
  // Index 6 is the seventh record, the one with id 7.
  archive.set_entry_size(6, 4);  // decompresses to 5 bytes, not 4
  const QetReader reader = must(testing::open_bytes(archive.bytes()));
  for (const bool heap : {false, true}) {
    ByteBuffer out = heap ? ByteBuffer::reusable() : ByteBuffer();
    // Both buffers live outside the visitor, so a read starts with whatever the previous entry
    // left in them.
    ByteBuffer scratch;
    std::size_t checked = 0;
    must(reader.for_each_entry([&](const QetReader::EntryInfo& e) {
      auto fresh = reader.read_entry(e);
      auto reused = reader.read_entry(e, out, scratch);
      EXPECT_EQ(fresh.has_value(), reused.has_value()) << e.file_id;
      if (fresh && reused) {
        // The reusing overload delivers its bytes in out; its return value tells only whether it
        // succeeded.
        EXPECT_EQ(out.as_chars(), fresh->as_chars()) << e.file_id;
      } else if (!fresh && !reused) {
        EXPECT_EQ(reused.error().message(), fresh.error().message());
      }
      ++checked;
      return true;
    }));
    // Without this count a walk that visited nothing would pass with no comparison made.
    EXPECT_EQ(checked, 7U);
  }
}

}  // namespace
}  // namespace quillmoor::dat
