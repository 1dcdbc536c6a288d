// QetReader: opening (header and namespace checks, hostile sizes), lookups against a model, probe
// counts, extraction and the index listing.
#include <fcntl.h>
#include <string.h>  // strnlen
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "archive/qet_format.h"  // kQetHeaderSize
#include "quillmoor_dat/byte_buffer.h"
#include "quillmoor_dat/internal/endian.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/counters.h"
#include "quillmoor_testing/memfd.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/qet_archive_builder.h"
#include "quillmoor_testing/temp_dir.h"

namespace quillmoor::dat {
namespace {

using testing::must;

using testing::IoCounter;
using testing::LargestAllocation;
using testing::QetArchiveBuilder;
using testing::TempDir;

// "Corruption" out of "Corruption(\"...\")": the variant's name.
std::string variant_name(const DatError& e) {
  // Where the text has neither a bracket nor a space, find_first_of gives npos and substr returns
  // the whole string.
  const std::string d = e.debug();
  return d.substr(0, d.find_first_of("( "));
}

// Four bytes, lowest first, as the archive stores its numbers: le32(2) is 02 00 00 00.
std::string le32(std::uint32_t v) {
  std::string s;
  append_le(s, v, 4);
  return s;
}

// One run's record in the namespace metadata: the label filled with zeros to kNamespaceSize, then
// first entry and entry count at 4 bytes apiece. The size messages below count 40 bytes for a
// record, which leaves 32 for the label. A longer label would be cut by resize without a word.
std::string ns_record(std::string_view label, std::uint32_t start, std::uint32_t count) {
  std::string s(label);
  s.resize(kNamespaceSize, '\0');
  return s + le32(start) + le32(count);
}

// Namespaces "a" (4 entries) and "b" (8 entries), stored plain.
QetWriter two_namespaces() {
  QetWriter w;
  // The first run covers records 0 to 3 and the second 4 to 11. The expected messages below quote
  // these numbers, such as "expected start 4" and "covered 12 entries", so a change here changes
  // them.
  for (std::uint32_t i = 0; i < 4; ++i) w.add("a", i, "alpha" + std::to_string(i));
  for (std::uint32_t i = 0; i < 8; ++i) w.add("b", 100 + i, "beta" + std::to_string(i));
  return w;
}

// One damaged archive and the error that opening it must give. The archive comes from a plain
// function pointer, so it is built when its test runs and the lambdas in the table can capture
// nothing.
struct OpenCase {
  const char* name;
  QetArchiveBuilder (*make)();
  const char* variant;
  std::string message;
};

QetArchiveBuilder base() { return QetArchiveBuilder(two_namespaces()); }

// Starts from a valid archive and lets f spoil part of it. What f leaves alone still passes its
// checks, so the expected message belongs to the spoiled part.
template <typename F>
QetArchiveBuilder tweaked(F f) {
  QetArchiveBuilder b = base();
  f(b);
  return b;
}

// raw takes the entry count, the index offset, the metadata size and the bytes that follow the
// 24-byte header. Metadata lies right before the index, so its offset is the index offset less its
// size: 24 - 30 underflows and 23 - 0 falls inside the header. An index record is 60 bytes:
// 71,582,789 of them make 4,294,967,340, which does not fit 32 bits, while one fewer makes
// 4,294,967,280, which does, and with the 24 before it gives the 4294967304 of the message.
const OpenCase kOpenCases[] = {
    {"TenByteFile", [] { return QetArchiveBuilder::raw(0, 24, 0).cut(10); }, "Io",
     "IO error: failed to fill whole buffer"},
    {"WrongMagic",
     [] {
       // The length is given because the literal holds a zero byte; without it the view would end
       // after three characters.
       return tweaked([](QetArchiveBuilder& b) { b.set_magic(std::string_view("QEX\0", 4)); });
     },
     "InvalidMagic", "Invalid magic for format: QET"},
    {"WrongMagicBeatsVersion",
     [] {
       // Both fields are wrong, and the error must be the one for the magic, which pins the order
       // of the two checks.
       return tweaked([](QetArchiveBuilder& b) {
         b.set_magic("QET!");
         b.set_version(1);
       });
     },
     "InvalidMagic", "Invalid magic for format: QET"},
    {"Version1", [] { return tweaked([](QetArchiveBuilder& b) { b.set_version(1); }); },
     "UnsupportedVersion", "Unsupported version: 1"},
    {"Version3", [] { return tweaked([](QetArchiveBuilder& b) { b.set_version(3); }); },
     "UnsupportedVersion", "Unsupported version: 3"},
    {"IndexSizeOverflow", [] { return QetArchiveBuilder::raw(71'582'789, 24, 0); }, "Corruption",
     "Corruption detected: QET index size overflow"},
    {"LargestIndexSizeIsJudgedByLength", [] { return QetArchiveBuilder::raw(71'582'788, 24, 0); },
     "Corruption", "Corruption detected: QET index extends beyond file size (4294967304 > 24)"},
    {"IndexRangeOverflow",
     [] { return QetArchiveBuilder::raw(1, std::numeric_limits<std::uint64_t>::max(), 0); },
     "Corruption", "Corruption detected: QET index range overflow"},
    {"IndexPastEnd", [] { return QetArchiveBuilder::raw(0, 25, 0); }, "Corruption",
     "Corruption detected: QET index extends beyond file size (25 > 24)"},
    {"MetadataOffsetUnderflow", [] { return QetArchiveBuilder::raw(0, 24, 30); }, "Corruption",
     "Corruption detected: QET metadata offset underflow"},
    {"MetadataInHeader", [] { return QetArchiveBuilder::raw(0, 23, 0); }, "Corruption",
     "Corruption detected: QET metadata offset 23 is within header area"},
    {"EntriesWithoutMetadata",
     [] { return QetArchiveBuilder::raw(3, 24, 0, std::string(180, '\0')); }, "Corruption",
     "Corruption detected: QET v2 archives with entries must include namespace metadata"},
    {"MetadataTooShortForCount", [] { return QetArchiveBuilder::raw(0, 26, 2, "\x01\x02"); },
     "BinRead", "Binary read error: failed to fill whole buffer"},
    {"MetadataSizeMismatch",
     [] { return QetArchiveBuilder::raw(0, 68, 44, le32(2) + ns_record("a", 0, 0)); }, "Corruption",
     "Corruption detected: QET metadata size mismatch: header says 44, metadata contents require 84"},
    // 4 + 40 * count wraps to 44 in 32 bits; the exact value must still disagree.
    {"MetadataSizeNeverWraps",
     [] { return QetArchiveBuilder::raw(0, 68, 44, le32(536'870'913) + ns_record("a", 0, 0)); },
     "Corruption",
     "Corruption detected: QET metadata size mismatch: header says 44, metadata contents require 21474836524"},
    {"NoRunsButEntries",
     [] { return QetArchiveBuilder::raw(5, 28, 4, le32(0) + std::string(300, '\0')); },
     "Corruption",
     "Corruption detected: QET namespace metadata covered 0 entries but header declares 5"},
    {"NamespaceBytesInvalid",
     [] {
       // A byte other than zero after the first zero. The explicit length keeps it: read as a
       // plain C string, this would be the valid label "a".
       return tweaked(
           [](QetArchiveBuilder& b) { b.set_namespace_name(0, std::string_view("a\0x", 3)); });
     },
     "InvalidNamespace",
     "Invalid namespace: namespace bytes must be zero-padded without embedded trailing data"},
    {"NamespaceBytesEmpty",
     [] { return tweaked([](QetArchiveBuilder& b) { b.set_namespace_name(1, ""); }); },
     "InvalidNamespace", "Invalid namespace: namespace label cannot be empty"},
    {"DuplicateNamespace",
     [] { return tweaked([](QetArchiveBuilder& b) { b.set_namespace_name(1, "a"); }); },
     "Corruption", "Corruption detected: QET namespace metadata is not strictly sorted"},
    {"DescendingNamespaces",
     [] {
       // Swapping the two labels leaves starts and counts valid, so order is the sole fault. The
       // message is the one for equal labels, since sorting must be strict.
       return tweaked([](QetArchiveBuilder& b) {
         b.set_namespace_name(0, "b");
         b.set_namespace_name(1, "a");
       });
     },
     "Corruption", "Corruption detected: QET namespace metadata is not strictly sorted"},
    {"FirstRunNotAtZero",
     [] { return tweaked([](QetArchiveBuilder& b) { b.set_namespace_start(0, 1); }); },
     "Corruption",
     "Corruption detected: QET namespace metadata is not contiguous: expected start 0, found 1"},
    {"GapBetweenRuns",
     [] { return tweaked([](QetArchiveBuilder& b) { b.set_namespace_start(1, 5); }); },
     "Corruption",
     "Corruption detected: QET namespace metadata is not contiguous: expected start 4, found 5"},
    {"SpanOverflow",
     [] {
       // The second run starts at 4, and 4 + 4,294,967,295 does not fit 32 bits. The sum must be
       // caught before it is compared with the header's count, where a wrapped 3 would look small
       // enough.
       return tweaked([](QetArchiveBuilder& b) { b.set_namespace_entry_count(1, 0xFFFF'FFFF); });
     },
     "Corruption", "Corruption detected: QET namespace span overflow"},
    {"SpanBeyondHeaderCount",
     [] { return tweaked([](QetArchiveBuilder& b) { b.set_entry_count(10); }); }, "Corruption",
     "Corruption detected: QET namespace span exceeds total entry count (12 > 10)"},
    {"RunsCoverTooFew",
     [] {
       // The 60 zero bytes are room for a thirteenth index record. Without them the index would
       // reach past the end of the file, and that earlier check would answer instead of the one on
       // coverage.
       return tweaked([](QetArchiveBuilder& b) {
         b.bytes().append(60, '\0');
         b.set_entry_count(13);
       });
     },
     "Corruption",
     "Corruption detected: QET namespace metadata covered 12 entries but header declares 13"},
    // Two checks fail at once: the earlier one names the fault.
    {"UnsortedBeforeGap",
     [] {
       // The second run repeats the label "a" and also starts at 5 where 4 is due. The order of
       // labels is judged first.
       return tweaked([](QetArchiveBuilder& b) {
         b.set_namespace_name(1, "a");
         b.set_namespace_start(1, 5);
       });
     },
     "Corruption", "Corruption detected: QET namespace metadata is not strictly sorted"},
    {"HeaderAreaBeforeMissingMetadata",
     [] { return QetArchiveBuilder::raw(3, 23, 0, std::string(180, '\0')); }, "Corruption",
     "Corruption detected: QET metadata offset 23 is within header area"},
};

// GoogleTest finds this through the argument's namespace and prints the case's name when a test
// fails; without it, it would print the struct's raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class QetReaderOpen : public ::testing::TestWithParam<OpenCase> {};

// Every case goes through open() on a real file, the way archives reach the reader in use.
TEST_P(QetReaderOpen, FailsWithItsError) {
  const OpenCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.write("case.qet", c.make().bytes());
  auto reader = QetReader::open(path);
  ASSERT_FALSE(reader) << "opened unexpectedly";
  // The variant is compared as well as the text, since callers can branch on the kind of error
  // without reading its message.
  EXPECT_EQ(variant_name(reader.error()), c.variant);
  EXPECT_EQ(reader.error().message(), c.message);
}

// The last argument turns a case's name into the test's suffix, so names within a table must
// differ and keep to letters, digits and underscores. The other tables are set up in the same way.
INSTANTIATE_TEST_SUITE_P(All, QetReaderOpen, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QetReaderOpenPath, MissingFileIsPathErrorWithThePathAsGiven) {
  TempDir dir;
  const std::string path = dir.path() + "/missing.qet";
  auto reader = QetReader::open(path);
  ASSERT_FALSE(reader);
  ASSERT_TRUE(reader.error().is<DatError::PathError>());
  EXPECT_EQ(reader.error().message(),
            "Failed to open file at " + path + ": No such file or directory (os error 2)");
  // The system's error number must survive inside the path error, not just its words in the
  // message.
  EXPECT_EQ(reader.error().get_if<DatError::PathError>()->source.os_code(), ENOENT);
}

TEST(QetReaderOpenPath, DirectoryFailsAtTheHeaderRead) {
  TempDir dir;
  // Linux lets a folder be opened for reading, so the open itself succeeds; the refusal comes from
  // the first read, and there is no path in the message for that reason.
  auto reader = QetReader::open(dir.path());
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().message(), "IO error: Is a directory (os error 21)");
}

TEST(QetReaderOpenPath, FifoNeitherBlocksNorOpens) {
  TempDir dir;
  const std::string path = dir.path() + "/pipe.qet";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto reader = QetReader::open(path);  // would hang without O_NONBLOCK: no writer ever comes
  ASSERT_FALSE(reader);
  // Reading at a given offset needs a file that has positions. A FIFO has none, so the first such
  // read fails with ESPIPE, which is 29 on Linux.
  EXPECT_EQ(reader.error().message(), "IO error: Illegal seek (os error 29)");
}

TEST(QetReaderOpenPath, MinimalHeaderOnlyArchiveOpensEmpty) {
  TempDir dir;
  // The 24 bytes are the header alone. Metadata may be absent here because there are no entries;
  // the table above has the same shape with 3 entries, and that one is refused.
  auto reader = QetReader::open(dir.write("min.qet", QetArchiveBuilder::raw(0, 24, 0).bytes()));
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_TRUE(reader->namespaces().empty());
  EXPECT_EQ(reader->file_len(), 24u);
}

TEST(QetReaderOpen, AcceptedShapes) {
  // count 0 metadata with no entries
  EXPECT_TRUE(testing::open_bytes(QetArchiveBuilder::raw(0, 28, 4, le32(0)).bytes()));
  // a label before a longer label that begins with it, an empty run, and trailing bytes after the
  // index
  QetWriter w;
  // "abcd" is added before "abc", yet the list comes back sorted, so the writer puts labels in
  // order. Filled with zeros, "abc" sorts below "abcd" because a zero byte is less than 'd'.
  w.add("abcd", 1, "x").add("abc", 2, "y").add_namespace("empty");
  std::string bytes = must(w.build()) + "trailing bytes are ignored";
  auto reader = testing::open_bytes(bytes);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->namespaces(), (std::vector<std::string>{"abc", "abcd", "empty"}));
  // A namespace without entries is still a namespace: it is listed and found, although no lookup
  // in it can succeed.
  EXPECT_TRUE(reader->has_namespace("empty"));
}

TEST(QetReaderOpen, EveryTruncationFailsCleanly) {
  QetWriter w;
  for (std::uint32_t i = 0; i < 6; ++i) {
    // Ids go up by 3 and lengths by 1, and entries with an even i are compressed, so the cuts
    // below fall in both kinds of stored data.
    w.add("eor/portal", i * 3, std::string(40 + i, static_cast<char>('a' + i)),
          {.compress = i % 2 == 0});
  }
  w.add("z", 7, "last").add_namespace("m");
  const std::string full = must(w.build());
  // The index ends the file, so a cut of even one byte takes part of the last record away and the
  // length check must notice. The full length is left out of the loop and must open.
  for (std::size_t len = 0; len < full.size(); ++len) {
    auto reader = testing::open_bytes(std::string_view(full).substr(0, len));
    EXPECT_FALSE(reader) << "cut at " << len;
  }
  auto reader = testing::open_bytes(full);
  ASSERT_TRUE(reader);
  // Id 6 belongs to i = 2: 40 + 2 = 42 bytes of 'c', stored compressed. It shows that the archive
  // being cut was a good one.
  EXPECT_EQ(must(reader->get_file_by_key({"eor/portal", 6})).as_chars(), std::string(42, 'c'));
}

// Opening reads the head of the file once. A large archive adds a length query and one read of its
// metadata, never of its index; a small one is done with the head alone.
TEST(QetReaderOpen, CostsOneHeadReadThenForALargeArchiveALengthQueryAndAMetadataRead) {
  QetWriter w;
  for (std::uint32_t i = 0; i < 2000; ++i) w.add(i % 2 ? "odd" : "even", i, "data");
  QetLayout layout;
  const std::string bytes = must(w.build(&layout));
  // The counts below hold just for an archive whose metadata starts beyond the head read, so this
  // is asserted first.
  ASSERT_GT(layout.metadata_offset, kQetHeadReadSize);
  auto fd = testing::memfd_with(bytes);
  // Made after the archive lies in its memfd, so that the calls which filled it are not counted
  // with the reader's.
  const IoCounter io;
  auto reader = QetReader::from_source(std::move(fd));
  ASSERT_TRUE(reader);
  EXPECT_EQ(io.preads(), 2u);
  // A head that comes back full does not tell where the file ends, so the length has to be asked
  // for; a short one does, which is why the small archives below need no fstat.
  EXPECT_EQ(io.fstats(), 1u);
  EXPECT_EQ(io.bytes_read(), kQetHeadReadSize + layout.metadata_size);  // never the index

  for (const std::string& small :
       {must(two_namespaces().build()), QetArchiveBuilder::raw(0, 24, 0).bytes()}) {
    ASSERT_LT(small.size(), kQetHeadReadSize);
    auto small_fd = testing::memfd_with(small);
    const IoCounter io_small;
    auto opened = QetReader::from_source(std::move(small_fd));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(io_small.preads(), 1u);
    EXPECT_EQ(io_small.fstats(), 0u);
    EXPECT_EQ(opened->file_len(), small.size());  // the read ended at the file's end
  }
}

// Metadata wholly inside the head read, cut by its end, or past it: the same namespaces.
TEST(QetReaderOpen, MetadataAroundTheEndOfTheHead) {
  // Metadata for two runs is 4 + 2 * 40 = 84 bytes. The filler grows by 7 over a range of 200,
  // which is wider than those 84 bytes, so the end of the head falls at several different places
  // in them.
  for (std::size_t filler = kQetHeadReadSize - 200; filler < kQetHeadReadSize; filler += 7) {
    QetWriter w;
    w.add("a", 1, std::string(filler, 'f')).add("b", 2, "x");
    QetLayout layout;
    // The bytes added behind the index make the file longer than the head read, so the reader
    // cannot learn the length from a short read and has to join head and second read correctly.
    const std::string bytes =
        must(w.build(&layout)) + std::string(kQetHeadReadSize, 't');  // never ends in the head
    auto reader = testing::open_bytes(bytes);
    ASSERT_TRUE(reader) << "metadata at " << layout.metadata_offset << ": "
                        << reader.error().message();
    EXPECT_EQ(reader->namespaces(), (std::vector<std::string>{"a", "b"})) << layout.metadata_offset;
    EXPECT_EQ(must(reader->get_file_by_key({"b", 2})).as_chars(), "x");
  }
}

// Metadata that ends exactly where the head read ends is taken from the head: one read in all.
TEST(QetReaderOpen, MetadataEndingWithTheHeadTakesNoSecondRead) {
  // Builds the archive for a given filler and reports where its parts lie; the layout passed in is
  // overwritten.
  const auto build = [](std::size_t filler, QetLayout& layout) {
    return must(QetWriter().add("a", 1, std::string(filler, 'f')).add("b", 2, "x").build(&layout));
  };
  // The build with no filler measures what the rest takes up. The second build then adds exactly
  // what is missing up to the end of the head.
  QetLayout layout;
  (void)build(0, layout);
  // The filler length is worked out from the first layout before the call starts, so it does not
  // matter that the call then writes to the same object.
  const std::string bytes =
      build(kQetHeadReadSize - (layout.metadata_offset + layout.metadata_size), layout);
  // Confirms that the layout grows byte for byte with the filler; with the metadata one byte
  // further on, a second read would be right and the count below wrong.
  ASSERT_EQ(layout.metadata_offset + layout.metadata_size, kQetHeadReadSize);
  ASSERT_GT(bytes.size(), kQetHeadReadSize);  // the index follows
  auto fd = testing::memfd_with(bytes);
  const IoCounter io;
  auto reader = QetReader::from_source(std::move(fd));
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(io.preads(), 1u);
  EXPECT_EQ(reader->namespaces(), (std::vector<std::string>{"a", "b"}));
}

TEST(QetReaderOpen, FailureClosesTheFile) {
  auto fd = testing::memfd_with("QEX");
  // The number is noted before fd is moved from. The check below relies on nothing else opening a
  // file in between, since the system could hand the freed number out again.
  const int raw = fd.get();
  ASSERT_FALSE(QetReader::from_source(std::move(fd)));
  // Cleared so that the EBADF checked below can come from fcntl alone and not from an earlier
  // call.
  errno = 0;
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// Headers that claim huge sizes on a small file fail on arithmetic alone: nothing large is
// allocated.
struct HostileCase {
  const char* name;
  QetArchiveBuilder (*make)();
  std::string message;
};

// 4,294,967,280 records of 60 bytes do not fit 32 bits. Two records are 120 bytes, and 2^64 - 16 +
// 120 wraps. In the third case the metadata offset comes out as a valid 24, so it is the file
// length of 28 that stops it. In the last, 4 + 40 * 4,294,967,295 is 171,798,691,804, which must
// be compared in full, not cut to 32 bits, and before room for that many runs is set aside.
const HostileCase kHostileCases[] = {
    {"EntryCountNear2To32", [] { return QetArchiveBuilder::raw(0xFFFF'FFF0, 24, 0); },
     "Corruption detected: QET index size overflow"},
    {"IndexOffsetNear2To64", [] { return QetArchiveBuilder::raw(2, 0xFFFF'FFFF'FFFF'FFF0, 4); },
     "Corruption detected: QET index range overflow"},
    {"MetadataSizeMax",
     [] { return QetArchiveBuilder::raw(0, 0xFFFF'FFFFull + 24, 0xFFFF'FFFF, le32(1)); },
     "Corruption detected: QET index extends beyond file size (4294967319 > 28)"},
    {"NamespaceCountMax",
     [] { return QetArchiveBuilder::raw(0, 68, 44, le32(0xFFFF'FFFF) + ns_record("a", 0, 0)); },
     "Corruption detected: QET metadata size mismatch: header says 44, metadata contents require 171798691804"},
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class QetReaderHostileHeader : public ::testing::TestWithParam<HostileCase> {};

TEST_P(QetReaderHostileHeader, FailsWithoutLargeAllocation) {
  auto fd = testing::memfd_with(GetParam().make().bytes());
  // An optional lets the reader be made inside the measured block and still be looked at after it.
  std::optional<DatResult<QetReader>> reader;
  std::size_t largest = 0;
  {
    // The measured span holds the opening alone. The figure is copied out before the block ends,
    // so what the assertions allocate does not count.
    const LargestAllocation peak;
    reader.emplace(QetReader::from_source(std::move(fd)));
    largest = peak.bytes();
  }
  ASSERT_FALSE(*reader);
  EXPECT_EQ(reader->error().message(), GetParam().message);
  // The error is checked in every build, the limit just where allocations can be counted.
  if (LargestAllocation::supported()) {
    EXPECT_LT(largest, 4096u);
  }
}

INSTANTIATE_TEST_SUITE_P(All, QetReaderHostileHeader, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::string text(const ByteBuffer& b) { return std::string(b.as_chars()); }

// The most records a binary search reads in a run: a probe that misses leaves at most half of the
// run. bit_width(300) is 9 and bit_width(1) is 1, and for an empty run it is 0, so no read is
// allowed there.
std::uint64_t max_probes(std::uint64_t run) {
  return static_cast<std::uint64_t>(std::bit_width(run));
}  // floor(log2)+1

// Compares every lookup of an archive built from a map with the map itself, through open() on a
// file.
TEST(QetLookupModel, MatchesTheMapItWasBuiltFrom) {
  struct Value {
    std::string bytes;
    bool fallback;
  };
  std::map<std::pair<std::string, std::uint32_t>, Value> model;
  // The seed is fixed, and the standard fixes the sequence of mt19937, so a failure comes back on
  // the next run with the same archive.
  std::mt19937 rng(1234);
  // One label is the beginning of another and one fills all 32 bytes, so neither a comparison that
  // stops at the shorter label nor one that needs a closing zero would get through.
  const std::string labels[] = {"eor/portal", "eor/portal/x", "ui", std::string(32, 'k')};
  // Run lengths are 1, the smallest that can be searched, 2, and two that are no power of two, so
  // the halves are often uneven.
  const std::size_t run_sizes[] = {1, 2, 300, 37};
  QetWriter w;
  for (std::size_t n = 0; n < 4; ++n) {
    // The first id is this plus at least 2, so ids start at 2 or above. That keeps key.second - 1
    // from wrapping below zero later on, and leaves id 0 free as an absent one.
    std::uint32_t id = rng() % 5;
    for (std::size_t k = 0; k < run_sizes[n]; ++k) {
      id += 2 + rng() % 1000;  // gaps leave room for absent ids
      // Lengths run from 0 to 299, so empty entries can occur, and four different letters leave
      // the compressor something to gain.
      std::string bytes(rng() % 300, '\0');
      for (char& c : bytes) c = static_cast<char>('a' + rng() % 4);
      const bool compress = rng() % 2 == 0;
      const bool fallback = rng() % 5 == 0;
      model[{labels[n], id}] = Value{bytes, fallback};
      w.add(labels[n], id, bytes, {.compress = compress, .fallback = fallback});
    }
  }
  w.add_namespace("empty");
  TempDir dir;
  auto reader = QetReader::open(dir.write("model.qet", must(w.build())));
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->namespaces(), (std::vector<std::string>{"empty", "eor/portal", "eor/portal/x",
                                                            std::string(32, 'k'), "ui"}));

  // Entries per label, needed for the probe limit, which depends on the run searched and not on
  // the whole archive.
  std::map<std::string, std::uint64_t> run_of;
  for (const auto& [key, value] : model) ++run_of[key.first];
  for (const auto& [key, value] : model) {
    const ResourceKey k{key.first, key.second};
    const IoCounter io;
    const auto meta = reader->get_metadata_by_key(k);
    // The counter was made just before the lookup, so this limits one search: at most 9 reads
    // among 300 records, 6 among 37.
    EXPECT_LE(io.preads(), max_probes(run_of[key.first]));
    ASSERT_TRUE(meta) << key.first << " " << key.second;
    // The size reported is that of the bytes as they were added, whether or not the entry is
    // stored compressed.
    EXPECT_EQ(*meta, (ResourceMetadata{key.second, static_cast<std::uint32_t>(value.bytes.size()),
                                       value.fallback}));
    EXPECT_TRUE(reader->exists_by_key(k));
    auto bytes = reader->get_file_by_key(k);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(text(*bytes), value.bytes);

    // Neighbours that the map lacks: below the smallest, between, above the largest.
    for (const std::uint32_t absent : {key.second - 1, key.second + 1}) {
      if (model.count({key.first, absent})) continue;
      const IoCounter io_absent;
      auto missing = reader->get_file_by_key({key.first, absent});
      // The limit for a search alone also holds for get_file_by_key here, because an id that is
      // not found must lead to no read of data.
      EXPECT_LE(io_absent.preads(), max_probes(run_of[key.first]));
      ASSERT_FALSE(missing);
      EXPECT_EQ(missing.error().message(),
                fmt::format("File ID {:08X} not found in provider", absent));
      EXPECT_FALSE(reader->get_metadata_by_key({key.first, absent}));
      EXPECT_FALSE(reader->exists_by_key({key.first, absent}));
    }
  }
  // Ids in the model lie between 2 and 4 + 300 * 1001 = 300,304, so both extremes are absent and
  // drive the search to the one end of the run and the other.
  const std::uint32_t extremes[] = {0, std::numeric_limits<std::uint32_t>::max()};
  for (const std::string& label : labels) {
    for (const std::uint32_t id : extremes) {
      const IoCounter io;
      EXPECT_FALSE(reader->get_metadata_by_key({label, id}));
      EXPECT_LE(io.preads(), max_probes(run_of[label]));
    }
  }
}

// Lookups that are settled by the in-memory spans alone.
struct NoAccessCase {
  const char* name;
  std::string label;
  std::string message;
  bool has_namespace;
};

// The empty run gives the same error as an absent namespace, although has_namespace tells them
// apart. 33 characters are one too many. The label with a zero byte is given its length of 10,
// since the constructor would otherwise stop at the zero and leave "eor".
const NoAccessCase kNoAccessCases[] = {
    {"AbsentNamespace", "nope", "File ID 0E000007 not found in provider", false},
    {"EmptyRun", "empty", "File ID 0E000007 not found in provider", true},
    {"EmptyLabel", "", "Invalid namespace: namespace label cannot be empty", false},
    {"LongLabel", std::string(33, 'a'),
     "Invalid namespace: namespace label '" + std::string(33, 'a') + "' exceeds 32 bytes", false},
    {"NulInLabel", std::string("eor\0portal", 10),
     "Invalid namespace: namespace label '" + std::string("eor\0portal", 10) +
         "' contains a NUL byte",
     false},
};

void PrintTo(const NoAccessCase& c, std::ostream* os) { *os << c.name; }

class QetLookupNoAccess : public ::testing::TestWithParam<NoAccessCase> {};

TEST_P(QetLookupNoAccess, AnswersWithoutReadingTheFile) {
  QetWriter w;
  // The id looked up does exist under "eor/portal", so the answers below are decided by the label
  // and not by the id.
  w.add("eor/portal", 0x0E000007, "table").add_namespace("empty");
  auto reader = testing::open_bytes(must(w.build()));
  ASSERT_TRUE(reader);
  const ResourceKey key{GetParam().label, 0x0E000007};
  const IoCounter io;
  auto bytes = reader->get_file_by_key(key);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), GetParam().message);
  EXPECT_FALSE(reader->get_metadata_by_key(key));
  EXPECT_FALSE(reader->exists_by_key(key));
  EXPECT_EQ(reader->has_namespace(GetParam().label), GetParam().has_namespace);
  // One counter spans the four calls above, so neither a lookup nor the namespace check may have
  // touched the file.
  EXPECT_EQ(io.preads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(All, QetLookupNoAccess, ::testing::ValuesIn(kNoAccessCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QetLookup, RunOfOneReadsExactlyOneRecord) {
  QetWriter w;
  w.add("solo", 10, "only");
  auto reader = testing::open_bytes(must(w.build()));
  ASSERT_TRUE(reader);
  // Below, equal and above: in each case the one record has to be read to compare its id, and
  // after that nothing is left to search.
  for (const std::uint32_t id : {9u, 10u, 11u}) {
    const IoCounter io;
    EXPECT_EQ(reader->exists_by_key({"solo", id}), id == 10);
    EXPECT_EQ(io.preads(), 1u) << id;
  }
}

// Runs with repeated ids: the record the probe order meets first is the one served.
struct DuplicateCase {
  const char* name;
  std::vector<std::uint32_t> ids;
  std::uint32_t wanted;
  std::string served;  // data of record i is "r{i}"
};

// The search starts in the middle. With seven ids it reads record 3, which holds 9, goes left and
// reads record 1, which holds 7, and stops there; the equal record 0 is not looked at. With five
// ids record 2 is the middle and matches at once. A change in how the middle is rounded could
// change which copy is served.
const DuplicateCase kDuplicateCases[] = {
    {"AllEqualGivesTheMiddle", {5, 5, 5}, 5, "r1"},
    {"SecondProbeLandsOnTheLaterCopy", {7, 7, 8, 9, 10, 11, 12}, 7, "r1"},
    {"FirstProbeHitsTheFirstCopy", {1, 3, 4, 4, 9}, 4, "r2"},
};

void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.name; }

class QetLookupDuplicates : public ::testing::TestWithParam<DuplicateCase> {};

TEST_P(QetLookupDuplicates, FollowProbeOrder) {
  QetWriter w;
  // The data names the position in which an entry was added. That equals its index position
  // because the ids are given in rising order and the writer leaves equal ids in the order they
  // came.
  for (std::size_t i = 0; i < GetParam().ids.size(); ++i)
    w.add("d", GetParam().ids[i], "r" + std::to_string(i));
  auto reader = testing::open_bytes(must(w.build()));
  ASSERT_TRUE(reader);
  EXPECT_EQ(text(must(reader->get_file_by_key({"d", GetParam().wanted}))), GetParam().served);
}

INSTANTIATE_TEST_SUITE_P(All, QetLookupDuplicates, ::testing::ValuesIn(kDuplicateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QetLookup, RecordNamespaceFieldIsNotCompared) {
  QetWriter w;
  w.add("a", 1, "one").add("a", 2, "two").add("b", 3, "three");
  QetArchiveBuilder b(w);
  // Record 1 is id 2 of "a" and record 2 is id 3 of "b". The names inside the records are
  // overwritten while the runs in the metadata stay as they were, so lookups must go by the runs.
  b.set_entry_name(1, "somewhere/else");
  // These bytes would be refused as a label in the metadata; in a record they must not even be
  // checked. The length of 6 carries them past the zero byte.
  b.set_entry_name(2, std::string_view("\xff\0junk", 6));
  auto reader = testing::open_bytes(b.bytes());
  ASSERT_TRUE(reader);
  EXPECT_EQ(text(must(reader->get_file_by_key({"a", 2}))), "two");
  EXPECT_EQ(reader->get_metadata_by_key({"b", 3}), (ResourceMetadata{3, 5, false}));
}

// One entry, id 42, built from `data`, then patched; {len} in a message is the file length.
struct EntryCase {
  const char* name;
  std::string data;
  bool compress;
  void (*tweak)(QetArchiveBuilder&);
  std::string result;  // the bytes served, or the error text
  bool ok;
};

// Seven letters over and over, so the text compresses well, a shorter result is the beginning of a
// longer one, and bytes taken from a wrong offset differ unless it is off by a multiple of 7.
std::string repeat(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 7));
  return s;
}

// The size in the index is checked for compressed entries and ignored for plain ones. Content that
// falls short, 90 bytes where 100 are claimed, decompresses and then fails the comparison; content
// that is longer, 100 where 90 are claimed, already fails in decompressing, so the two have
// different messages. The id 42 appears as 2A.
const EntryCase kEntryCases[] = {
    {"PlainIgnoresSize", "hello", false, [](QetArchiveBuilder& b) { b.set_entry_size(0, 9); },
     "hello", true},
    {"PlainEmpty", "", false, [](QetArchiveBuilder&) {}, "", true},
    {"OtherFlagBitsIgnored", "hello", false,
     [](QetArchiveBuilder& b) { b.set_entry_flags(0, 0xFA); }, "hello", true},
    {"CompressedRoundTrip", repeat(5000), true, [](QetArchiveBuilder&) {}, repeat(5000), true},
    {"CompressedEmptyInputEmptyOutput", "", false,
     [](QetArchiveBuilder& b) { b.set_entry_flags(0, 0x01); }, "", true},
    {"CompressedEmptyInputWithSize", "", false,
     [](QetArchiveBuilder& b) {
       // The flag says compressed, yet nothing is stored. No stored bytes count as no output, not
       // as a broken frame, so the error is the comparison of 0 with the claimed 5.
       b.set_entry_flags(0, 0x01);
       b.set_entry_size(0, 5);
     },
     "Corruption detected: Decompressed size mismatch for 0x0000002A: expected 5, got 0", false},
    {"ContentShorterThanSize", repeat(90), true,
     [](QetArchiveBuilder& b) { b.set_entry_size(0, 100); },
     "Corruption detected: Decompressed size mismatch for 0x0000002A: expected 100, got 90", false},
    {"ContentLongerThanSize", repeat(100), true,
     [](QetArchiveBuilder& b) { b.set_entry_size(0, 90); },
     "Failed to recover compressed file 0000002A", false},
    {"NotAFrame", "definitely not zstd", false,
     [](QetArchiveBuilder& b) { b.set_entry_flags(0, 0x01); },
     "Failed to recover compressed file 0000002A", false},
    {"TruncatedFrame", repeat(4000), true,
     [](QetArchiveBuilder& b) { b.set_entry_comp_size(0, b.layout().stored_sizes[0] - 3); },
     "Failed to recover compressed file 0000002A", false},
    {"RangePastFileEnd", "hello", false,
     [](QetArchiveBuilder& b) { b.set_entry_comp_size(0, 4000); },
     "Corruption detected: Entry range out of bounds for 0x0000002A: offset 24 + comp_size 4000 > file_len {len}",
     false},
    {"OffsetNearTop", "hello", false,
     [](QetArchiveBuilder& b) {
       // The offset is 2^64 - 11, and adding the 5 stored bytes still fits 64 bits, so this is
       // refused for its range. The next case adds 1 to 2^64 - 1, which wraps and must be caught
       // as an overflow before the sum is compared with the file length.
       b.set_entry_offset(0, std::numeric_limits<std::uint64_t>::max() - 10);
     },
     "Corruption detected: Entry range out of bounds for 0x0000002A: offset 18446744073709551605 + comp_size 5 > "
     "file_len {len}",
     false},
    {"OffsetOverflow", "hello", false,
     [](QetArchiveBuilder& b) {
       b.set_entry_offset(0, std::numeric_limits<std::uint64_t>::max());
       b.set_entry_comp_size(0, 1);
     },
     "Corruption detected: Entry offset overflow for 0x0000002A: offset 18446744073709551615 + comp_size 1",
     false},
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class QetExtraction : public ::testing::TestWithParam<EntryCase> {};

TEST_P(QetExtraction, ServesBytesOrItsError) {
  const EntryCase& c = GetParam();
  QetWriter w;
  w.add("ns", 42, c.data, {.compress = c.compress});
  QetArchiveBuilder b(w);
  c.tweak(b);
  TempDir dir;
  auto reader = QetReader::open(dir.write("entry.qet", b.bytes()));
  ASSERT_TRUE(reader) << reader.error().message();
  // The index record is intact, so the probes succeed whatever the stored bytes hold.
  EXPECT_TRUE(reader->get_metadata_by_key({"ns", 42}));
  auto bytes = reader->get_file_by_key({"ns", 42});
  if (c.ok) {
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(text(*bytes), c.result);
  } else {
    ASSERT_FALSE(bytes);
    // The expected text is used as a format string because the file length is not known until the
    // archive is built. Texts without {len} come through unchanged.
    EXPECT_EQ(bytes.error().message(),
              fmt::format(fmt::runtime(c.result), fmt::arg("len", b.bytes().size())));
  }
}

INSTANTIATE_TEST_SUITE_P(All, QetExtraction, ::testing::ValuesIn(kEntryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The error text of reading `key`, which must fail, and the largest allocation the read made.
std::pair<std::string, std::size_t> failure_and_largest_allocation(const QetArchiveBuilder& b,
                                                                   const ResourceKey& key) {
  auto reader = testing::open_bytes(b.bytes());
  // A failed opening comes back as text too, so the comparison in the calling test shows it
  // instead of a crash.
  if (!reader) return {"open failed: " + reader.error().message(), 0};
  // Counting starts after the opening, and the figure is taken before the message is put together,
  // so it covers the one read.
  const LargestAllocation peak;
  auto bytes = reader->get_file_by_key(key);
  const std::size_t largest = peak.bytes();
  return {bytes ? std::string("read succeeded") : bytes.error().message(), largest};
}

TEST(QetExtraction, LyingSizeDoesNotAllocateIt) {
  QetWriter w;
  w.add("ns", 42, "tiny", {.compress = true});
  QetArchiveBuilder b(w);
  // The frame itself stays whole: it decompresses to its end and gives 4 bytes, and the claim in
  // the index is found false after that.
  b.set_entry_size(0, 0xFFFF'FFFF);
  const auto [message, largest] = failure_and_largest_allocation(b, {"ns", 42});
  EXPECT_EQ(
      message,
      "Corruption detected: Decompressed size mismatch for 0x0000002A: expected 4294967295, got 4");
  if (LargestAllocation::supported()) {
    EXPECT_LT(largest, 1u << 20);  // a few bytes, not 4 GiB
  }
}

// A frame header may claim any content size; what the blocks hold decides the buffer. This frame
// claims 4 GiB and holds one raw block of 4 bytes.
TEST(QetExtraction, FrameClaimingHugeContentDoesNotAllocateIt) {
  // 4 + 1 + 4 + 3 + 4 bytes make the 16 given as the length, which is needed because the literal
  // holds zeros. The block header is 0x000021: its lowest bit marks the last block, the next two,
  // both zero, a raw one, and 0x21 >> 3 is the size, 4.
  const std::string frame(
      "\x28\xB5\x2F\xFD"  // magic
      "\xA0"              // 4-byte content size, single segment
      "\xFF\xFF\xFF\xFF"  // content size 4294967295
      "\x21\x00\x00"      // last block, raw, 4 bytes
      "tiny",
      16);
  QetWriter w;
  w.add("ns", 42, frame);
  QetArchiveBuilder b(w);
  // Added as a plain entry, so that the writer stores the frame untouched; the flag set afterwards
  // makes the reader decompress it.
  b.set_entry_flags(0, 0x01);
  // Index and frame now agree on 4,294,967,295 bytes, so comparing the two claims finds no fault;
  // the blocks have to show it.
  b.set_entry_size(0, 0xFFFF'FFFF);
  const auto [message, largest] = failure_and_largest_allocation(b, {"ns", 42});
  EXPECT_EQ(message, "Failed to recover compressed file 0000002A");
  EXPECT_LT(largest, 1u << 20);  // byte buffers are counted under every build
}

// 10 KB of compressed blocks that each give one byte but may give up to the 128 KiB block limit,
// in an entry whose size claims 4 GiB: together the claims reach hundreds of megabytes, the output
// is 1,700 bytes. Memory must follow the output.
TEST(QetExtraction, ClaimedSizeCommitsOnlyTheOutput) {
  std::string frame("\x28\xB5\x2F\xFD\x00\x38", 6);  // no content size, 128 KiB window
  constexpr int kBlocks = 1700;
  // The header 0x00001C reads as: not last, compressed, and 0x1C >> 3 = 3 bytes; 0x1D sets the bit
  // for the last block. In the body, 0x08 announces 0x08 >> 3 = 1 raw literal, then come 'z' and a
  // zero for no sequences. So 6 bytes give one, and the frame is 6 + 1700 * 6 = 10,206 bytes long.
  for (int i = 0; i < kBlocks; ++i) {
    // Compressed block of 3 bytes: one raw literal, then no sequences.
    frame.append(i + 1 < kBlocks ? std::string("\x1C\x00\x00", 3) : std::string("\x1D\x00\x00", 3));
    frame.append("\x08z\x00", 3);
  }
  QetWriter w;
  w.add("ns", 42, frame);
  QetArchiveBuilder b(w);
  b.set_entry_flags(0, 0x01);
  b.set_entry_size(0, 0xFFFF'FFFF);
  auto reader = testing::open_bytes(b.bytes());
  ASSERT_TRUE(reader) << reader.error().message();
  // Started after the opening and read right after the call, so that the growth is that of this
  // one extraction.
  const testing::ResidentPeak peak;
  auto bytes = reader->get_file_by_key({"ns", 42});
  const std::size_t growth = peak.growth();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(
      bytes.error().message(),
      "Corruption detected: Decompressed size mismatch for 0x0000002A: expected 4294967295, got 1700");
  // The skip comes after the checks on the error, which therefore count on systems without this
  // measurement too.
  if (!peak.supported()) GTEST_SKIP() << "no peak resident size to reset here";
  // Room for 128 KiB for each of the 1,700 blocks would come to about 212 MiB, so 16 MiB tells the
  // two ways of working apart with a wide margin.
  EXPECT_LT(growth, std::size_t{16} << 20);
}

TEST(QetExtraction, FallbackFlagOnlyFeedsMetadata) {
  QetWriter w;
  w.add("ns", 1, "fb", {.compress = true, .fallback = true}).add("ns", 2, "reg");
  auto reader = testing::open_bytes(must(w.build()));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->get_metadata_by_key({"ns", 1}), (ResourceMetadata{1, 2, true}));
  EXPECT_EQ(reader->get_metadata_by_key({"ns", 2}), (ResourceMetadata{2, 3, false}));
  EXPECT_EQ(text(must(reader->get_file_by_key({"ns", 1}))), "fb");
}

// A file that shrinks after opening: ranges are judged by the length taken at opening, and the
// short read surfaces as I/O.
TEST(QetExtraction, FileShrunkAfterOpening) {
  QetWriter w;
  w.add("ns", 1, "one").add("ns", 2, "two");
  QetArchiveBuilder b(w);
  // The old length of the file is the offset at which the bytes added next will lie. Entry 1 is
  // pointed there with a stored size of 6 and so serves "stored"; its size field still says 3,
  // which a plain entry ignores.
  const std::uint64_t tail = b.bytes().size();
  b.bytes().append("stored past the index");
  b.set_entry_offset(1, tail);
  b.set_entry_comp_size(1, 6);
  auto fd = testing::memfd_with(b.bytes());
  // The reader takes fd over, so a second descriptor to the same file is needed to cut it later.
  const int writable = ::dup(fd.get());
  ASSERT_GE(writable, 0);
  const FileDescriptor keep(writable);
  auto reader = QetReader::from_source(std::move(fd));
  ASSERT_TRUE(reader);
  EXPECT_EQ(text(must(reader->get_file_by_key({"ns", 2}))), "stored");

  // Cuts off the added bytes but leaves the index whole: the search still finds the entry, its
  // range still fits the length remembered from opening, and the read of the data comes up short.
  ASSERT_EQ(::ftruncate(keep.get(), static_cast<off_t>(tail)), 0);
  auto cut_data = reader->get_file_by_key({"ns", 2});
  ASSERT_FALSE(cut_data);
  EXPECT_EQ(cut_data.error().message(), "IO error: failed to fill whole buffer");

  // Now the file ends where record 1 begins, so the search itself fails. get_file_by_key reports
  // that, while the metadata and existence lookups have no place for an error and answer as if the
  // entry were absent.
  ASSERT_EQ(::ftruncate(keep.get(), static_cast<off_t>(b.index_record(1))), 0);
  auto cut_index = reader->get_file_by_key({"ns", 2});
  ASSERT_FALSE(cut_index);
  EXPECT_EQ(cut_index.error().message(), "IO error: failed to fill whole buffer");
  EXPECT_FALSE(reader->get_metadata_by_key({"ns", 2}));
  EXPECT_FALSE(reader->exists_by_key({"ns", 2}));
  // Namespaces are kept in memory from the opening on, so this answer does not depend on what is
  // left of the file.
  EXPECT_TRUE(reader->has_namespace("ns"));
}

// The listing gives every record in index order and names its flag bits, the ignored ones too.
TEST(QetReaderListing, EntriesInIndexOrderWithTheirFlags) {
  QetArchiveBuilder b(QetWriter()
                          .add("a", 2, "two", {.compress = true})
                          .add("a", 1, "one", {.fallback = true})
                          .add("b", 3, "three"));
  b.set_entry_flags(2, 0x84);  // fallback, plus a bit the reader ignores
  auto reader = testing::open_bytes(b.bytes());
  ASSERT_TRUE(reader) << reader.error().message();
  std::vector<QetReader::EntryInfo> entries;
  ASSERT_TRUE(reader->for_each_entry([&](const QetReader::EntryInfo& e) {
    entries.push_back(e);
    return true;
  }));
  ASSERT_EQ(entries.size(), 3u);
  // Id 1 was added after id 2 but is listed first: records lie by label and, within a label, by
  // id.
  EXPECT_EQ(entries[0].file_id, 1u);
  EXPECT_TRUE(entries[0].is_fallback());
  EXPECT_FALSE(entries[0].is_compressed());
  EXPECT_EQ(entries[0].ignored_flags(), 0u);
  EXPECT_EQ(entries[1].file_id, 2u);
  EXPECT_TRUE(entries[1].is_compressed());
  EXPECT_FALSE(entries[1].is_fallback());
  // The size is that of the three bytes of "two", although the entry is stored compressed.
  EXPECT_EQ(entries[1].size, 3u);
  EXPECT_EQ(entries[2].file_id, 3u);
  EXPECT_TRUE(entries[2].is_fallback());
  EXPECT_FALSE(entries[2].is_compressed());
  EXPECT_EQ(entries[2].ignored_flags(), 0x80u);
}

}  // namespace
}  // namespace quillmoor::dat

// ----- The tools' view of an index: the streamed walk, lookups that keep their errors, and reads of
// an entry by its record.

namespace quillmoor::dat {
namespace {

using testing::IoCounter;
using testing::LargestAllocation;
using testing::must;
using testing::QetArchiveBuilder;
using testing::TempDir;
using EntryInfo = QetReader::EntryInfo;

// Collects the records of a whole index. An error of the walk becomes an exception, which fails
// the test that called, so a half-read list cannot pass for a complete one.
std::vector<EntryInfo> walk(const QetReader& reader) {
  std::vector<EntryInfo> seen;
  auto walked = reader.for_each_entry([&](const EntryInfo& e) {
    seen.push_back(e);
    return true;
  });
  if (!walked) throw std::runtime_error(walked.error().message());
  return seen;
}

// Compares the record field by field, the type and storage ids included, which the metadata
// lookups do not give.
bool same(const EntryInfo& a, const EntryInfo& b) {
  return a.namespace_bytes == b.namespace_bytes && a.file_id == b.file_id && a.offset == b.offset &&
         a.size == b.size && a.comp_size == b.comp_size && a.flags == b.flags &&
         a.type_id == b.type_id && a.storage_id == b.storage_id;
}

// Runs of 3, 0 and 2,500 records: the walk crosses its chunk size twice and steps over an empty
// run.
QetWriter three_runs() {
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
    // A label that fills its field has no closing zero, so the search for one is limited to the
    // size of the field.
    const std::string_view label(name, ::strnlen(name, seen[i].namespace_bytes.size()));
    ASSERT_TRUE(same(seen[i], must(reader.find_entry({label, seen[i].file_id})))) << "record " << i;
    // The writer's own note of where it put the data, in index order, checks the offsets
    // independently of the reader.
    EXPECT_EQ(seen[i].offset, b.layout().data_offsets[i]) << "record " << i;
  }
  // Record 2 is the last of "a", with a type id of 7 + 2. Record 2502 is i = 2499 of "c": its id
  // is 1000 + 2499 = 3499, and being odd it is a fallback.
  EXPECT_EQ(seen[2].type_id, 9U);
  EXPECT_EQ(seen[2].storage_id, 2U);
  EXPECT_EQ(seen[2502].file_id, 3499U);
  EXPECT_TRUE(seen[2502].is_fallback());
}

TEST(QetListingWalk, StopsWhenTheVisitorSaysSo) {
  const QetReader reader = must(testing::open_bytes(QetArchiveBuilder(three_runs()).bytes()));
  const IoCounter io;
  int visits = 0;
  // The visitor returns false at the sixth record. The walk ends there and still reports success,
  // since stopping is no error.
  ASSERT_TRUE(reader.for_each_entry([&](const EntryInfo&) { return ++visits < 6; }));
  EXPECT_EQ(visits, 6);
  EXPECT_EQ(io.preads(), 1U);  // the first chunk only
}

TEST(QetListingWalk, MemoryStaysTheSameWhateverTheIndexSize) {
  if (!LargestAllocation::supported()) GTEST_SKIP() << "operator new is the sanitizer's here";
  QetWriter w;
  for (std::uint32_t i = 0; i < 20'000; ++i) w.add("n", i, "");
  const QetReader reader = must(testing::open_bytes(must(w.build())));
  // Made after the archive is built and opened, both of which allocate far more than the walk may.
  const LargestAllocation peak;
  std::uint64_t visits = 0;
  ASSERT_TRUE(reader.for_each_entry([&](const EntryInfo&) {
    ++visits;
    return true;
  }));
  EXPECT_EQ(visits, 20'000U);
  // 20,000 records of 60 bytes are 1,200,000 bytes, and 64 KiB hold 1,092 of them, so a walk that
  // loaded the index whole would fail here.
  EXPECT_LE(peak.bytes(), 64U * 1024);  // one chunk, not the 1.2 MB index
}

TEST(QetListingWalk, IndexThatCannotBeReadIsAnError) {
  TempDir dir;
  const std::string path = dir.write("shrinks.qet", QetArchiveBuilder(three_runs()).bytes());
  const QetReader reader = must(QetReader::open(path));
  // The reader's descriptor leads to the same file, which is now short, while the length it noted
  // at opening is not. The error must therefore come from the read.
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
  // Compression is 0x01 and fallback 0x04. 0xF2 has neither bit, so adding both gives 0xF7 and the
  // ignored part reads back as 0xF2. 0x05 consists of just these two bits, so nothing of it is
  // left.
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
    EXPECT_EQ(entry.is_compressed(), c.compressed) << int{c.flags};
    EXPECT_EQ(entry.is_fallback(), c.fallback) << int{c.flags};
    EXPECT_EQ(entry.ignored_flags(), c.ignored) << int{c.flags};
    // Whatever the other bits are, the entry must still read as its data.
    EXPECT_EQ(must(reader.read_entry(entry)).as_chars(), "x");
  }
}

TEST(QetListingFind, KeepsTheErrorThatMetadataProbesTurnIntoAbsence) {
  TempDir dir;
  const std::string path = dir.write("a.qet", QetArchiveBuilder(three_runs()).bytes());
  const QetReader reader = must(QetReader::open(path));
  // Id 1001 is i = 1 of "c": its data is the single character "1", and being odd it is a fallback.
  const EntryInfo found = must(reader.find_entry({"c", 1001}));
  EXPECT_EQ(found.size, 1U);
  EXPECT_TRUE(found.is_fallback());
  // "b" exists but has no entries, which counts as not found; an empty label is an error of its
  // own kind.
  EXPECT_TRUE(reader.find_entry({"b", 1}).error().is<DatError::NotFound>());
  EXPECT_TRUE(reader.find_entry({"", 1}).error().is<DatError::InvalidNamespace>());

  ASSERT_EQ(::truncate(path.c_str(), 2000), 0);
  // Id 3000 was in the archive, yet this lookup says absent, because it drops the read error.
  // find_entry below fails on the same read and passes the error on, so a caller that must tell
  // damage from absence needs that one.
  EXPECT_FALSE(reader.get_metadata_by_key({"c", 3000}));
  auto lost = reader.find_entry({"c", 3000});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "IO error: failed to fill whole buffer");
}

TEST(QetListingRead, ReachesRecordsThatNoLookupServes) {
  QetWriter w;
  w.add("n", 5, "first")
      .add("n", 5, "second")
      .add("n", 6, std::string(300, 'z'), {.compress = true});
  QetArchiveBuilder b(w);
  b.set_entry_size(2, 299);  // decompresses to 300 bytes
  const QetReader reader = must(testing::open_bytes(b.bytes()));
  // A lookup of id 5 starts at the middle of the three records and is served "second", so "first"
  // can be reached only through the record that the walk hands out.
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
  // Large and small, compressed and plain take turns, from 0 to 600,000 bytes, so a length or
  // leftover bytes of the entry before would show in the next one.
  const std::string big(300'000, 'b'), small = "small";
  w.add("ns", 1, big, {.compress = true})
      .add("ns", 2, small)
      .add("ns", 3, big)
      .add("ns", 4, small, {.compress = true})
      .add("ns", 5, "", {.compress = true})
      .add("ns", 6, big + big, {.compress = true})
      .add("ns", 7, small, {.compress = true});
  QetArchiveBuilder archive(w);
  // Index position 6 is id 7, the last entry, so the damaged one is read with buffers that have
  // been used before.
  archive.set_entry_size(6, 4);  // decompresses to 5 bytes, not 4
  const QetReader reader = must(testing::open_bytes(archive.bytes()));
  for (const bool heap : {false, true}) {
    // Runs the walk once for each of the two ways to make the output buffer, since both may be
    // handed in for reuse.
    ByteBuffer out = heap ? ByteBuffer::reusable() : ByteBuffer();
    ByteBuffer scratch;
    std::size_t checked = 0;
    // The walk's own result goes through must, so that an index error cannot end the comparison
    // early unnoticed.
    must(reader.for_each_entry([&](const QetReader::EntryInfo& e) {
      auto fresh = reader.read_entry(e);
      auto reused = reader.read_entry(e, out, scratch);
      // Whether the two reads succeed must agree first; then either the bytes or the messages are
      // compared.
      EXPECT_EQ(fresh.has_value(), reused.has_value()) << e.file_id;
      if (fresh && reused) {
        EXPECT_EQ(out.as_chars(), fresh->as_chars()) << e.file_id;
      } else if (!fresh && !reused) {
        EXPECT_EQ(reused.error().message(), fresh.error().message());
      }
      ++checked;
      return true;
    }));
    EXPECT_EQ(checked, 7U);
  }
}

// Handed over as they arrive, large entries on a second thread: the pieces lie end to end and
// make the entry, a damaged entry keeps its error, and a taker that stops ends the read quietly.
TEST(QetReaderEntries, BytesHandedOverInOrderMakeTheEntry) {
  std::string large;
  // A simple generator whose product wraps at 32 bits, as unsigned arithmetic defines. Its upper
  // bits pick one of seven letters until there are 10 MiB, the same ones in each run.
  for (std::uint32_t x = 1; large.size() < (10U << 20); x = x * 1103515245 + 12345)
    large.push_back(static_cast<char>('a' + (x >> 16) % 7));  // compresses, yet is not a run
  QetWriter w;
  w.add("ns", 1, large, {.compress = true})
      .add("ns", 2, "small", {.compress = true})
      .add("ns", 3, large)
      .add("ns", 4, large, {.compress = true});
  QetArchiveBuilder archive(w);
  // Index position 3 is id 4, now claiming one byte more than its frame holds. That cannot be
  // known before the last byte, so pieces may have been handed over by the time the error comes.
  archive.set_entry_size(3, static_cast<std::uint32_t>(large.size() + 1));  // decompresses short
  const QetReader reader = must(testing::open_bytes(archive.bytes()));
  const std::vector<EntryInfo> records = walk(reader);
  ByteBuffer out, scratch;
  for (const EntryInfo& e : records) {
    std::string got;
    const auto take = [&](std::uint64_t at, std::span<const std::byte> bytes) {
      // The offset must equal what has arrived so far, which rules out gaps, overlaps and pieces
      // out of order at once.
      EXPECT_EQ(at, got.size()) << e.file_id;
      got.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return true;
    };
    auto read = reader.read_entry(e, out, scratch, take);
    auto fresh = reader.read_entry(e);
    ASSERT_EQ(read.has_value(), fresh.has_value()) << e.file_id;
    // What arrived before an error is not compared; a taker must not treat it as the entry until
    // the read has succeeded.
    if (fresh) {
      EXPECT_EQ(got, fresh->as_chars()) << e.file_id;
    } else {
      EXPECT_EQ(read.error().message(), fresh.error().message()) << e.file_id;
    }
  }
  std::size_t calls = 0;
  // A taker that returns false gets no further call and the read reports success, so the caller
  // has to remember for itself that it stopped early.
  EXPECT_TRUE(reader.read_entry(records[0], out, scratch, [&](std::uint64_t, auto) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1U);
}

// ----- Entries read a piece at a time.

std::string zstd_frame(const std::string& data, bool content_size) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  // With the flag off, the frame does not say how much it decompresses to, which one of the cases
  // below depends on.
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, content_size);
  // The checksum makes a changed byte certain to be noticed even where the damaged block would
  // still decompress.
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  // Room for the worst case, cut to the length really written on the next line. An error code
  // there is a huge number, and resize would throw on it.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size()));
  return out;
}

// One way to make up the second of three frames, or the entry's size, and what may then be read by
// pieces and as a whole.
struct PieceCase {
  const char* name;
  bool second_declares_size;
  std::uint32_t index_size_change;  // added to the entry's size in the index
  bool damage_second;               // a byte of the second frame's block flipped
  std::size_t pieces;
  // Per piece: whether it reads; then whether the whole entry does.
  std::vector<bool> piece_reads;
  bool whole_reads;
};

// Three frames give three pieces; the skippable frame between them holds no content and gives
// none. When a frame does not state its size, or the sizes do not add up to the one in the index,
// the entry stays one piece. In the first of these it can still be read; in the second it fails,
// being one byte short of the claim. Damage spoils its own piece and the whole, not the
// neighbours.
const PieceCase kPieceCases[] = {
    {"FramePerPiece", true, 0, false, 3, {true, true, true}, true},
    {"FrameWithoutSizeIsOnePiece", false, 0, false, 1, {true}, true},
    {"SizesNotAddingUpIsOnePiece", true, 1, false, 1, {false}, false},
    {"DamageStaysInItsPiece", true, 0, true, 3, {true, false, true}, false},
};

void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

class QetEntryPieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(QetEntryPieces, GiveTheEntrysBytesOrTheirOwnError) {
  const PieceCase& c = GetParam();
  // The first frame is several of the steps in which its bytes are handed on.
  const std::string parts[] = {repeat(700'000), std::string(50'000, 'q') + repeat(9000), "tail"};
  std::string second = zstd_frame(parts[1], c.second_declares_size);
  // XOR with a value other than zero is sure to change the byte. Taking the middle keeps clear of
  // the frame's header, so its stated size stays readable and the entry still splits into three.
  if (c.damage_second) second[second.size() / 2] ^= 0x5A;
  // A skippable frame: its 4-byte magic, a length of 2 with the lowest byte first, and the two
  // bytes "zz", 10 in all.
  const std::string skippable("\x50\x2A\x4D\x18\x02\x00\x00\x00zz", 10);
  const std::string stored = zstd_frame(parts[0], true) + skippable + second +
                             zstd_frame(parts[2], true);
  const std::string whole = parts[0] + parts[1] + parts[2];
  QetWriter w;
  w.add("ns", 7, stored);
  QetArchiveBuilder b(w);
  b.set_entry_flags(0, 0x01);
  // The contents are 700,000 + 59,000 + 4 = 759,004 bytes; one case claims one more.
  b.set_entry_size(0, static_cast<std::uint32_t>(whole.size()) + c.index_size_change);
  auto reader = testing::open_bytes(b.bytes());
  ASSERT_TRUE(reader);
  const auto entry = must(reader->find_entry({"ns", 7}));
  const auto pieces = must(reader->entry_pieces(entry, 1 << 20, 16));
  ASSERT_EQ(pieces.size(), c.pieces);
  ByteBuffer out, scratch;
  std::uint64_t from = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The pieces must follow one another without a gap, so the expected start is the sum of the
    // sizes before it.
    EXPECT_EQ(pieces[i].from, from);
    from += pieces[i].size;
    auto read = reader->read_entry_piece(entry, pieces[i], out, scratch);
    ASSERT_EQ(read.has_value(), c.piece_reads[i]) << "piece " << i;
    if (read) {
      // from counts in the entry's decompressed bytes, so it can be used directly as an offset
      // into the whole text.
      EXPECT_EQ(text(out), whole.substr(pieces[i].from, pieces[i].size));
    }
    // Handed on as it decompresses: the same bytes at their offsets, or the same error.
    std::string handed(pieces[i].size, '\0');
    std::size_t steps = 0;
    const auto take = [&](std::uint64_t at, std::span<const std::byte> bytes) {
      // The offset handed to the taker counts from the start of the entry, not of the piece, so
      // the piece's own start is subtracted before copying.
      EXPECT_GE(at, pieces[i].from);
      EXPECT_LE(at - pieces[i].from + bytes.size(), handed.size());
      std::memcpy(handed.data() + (at - pieces[i].from), bytes.data(), bytes.size());
      ++steps;
      return true;
    };
    auto streamed = reader->read_entry_piece(entry, pieces[i], out, scratch, take);
    ASSERT_EQ(streamed.has_value(), read.has_value()) << "piece " << i;
    if (read) {
      EXPECT_EQ(handed, whole.substr(pieces[i].from, pieces[i].size)) << "piece " << i;
    } else {
      EXPECT_EQ(streamed.error().message(), read.error().message()) << "piece " << i;
    }
    // Just the first piece is large enough to be certain of several steps. With one step alone,
    // the test of stopping early would prove nothing.
    if (i == 0 && c.pieces > 1) {
      EXPECT_GT(steps, 1u);
      // A sink that fails stops the piece after its first step.
      steps = 0;
      const auto refuse = [&](std::uint64_t, std::span<const std::byte>) {
        ++steps;
        return false;
      };
      // As with whole entries, a taker that refuses ends the read without an error, and the count
      // shows that it was not called again.
      EXPECT_TRUE(reader->read_entry_piece(entry, pieces[i], out, scratch, refuse));
      EXPECT_EQ(steps, 1u);
    }
  }
  EXPECT_EQ(reader->read_entry(entry).has_value(), c.whole_reads);
}

INSTANTIATE_TEST_SUITE_P(All, QetEntryPieces, ::testing::ValuesIn(kPieceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QetEntryPieces, PlainEntryIsCutAndTooManyFramesAreOnePiece) {
  QetWriter w;
  // Ten plain bytes cut at 4 give pieces of 4, 4 and 2. The last starts at 8, which is what
  // substr(8) is compared with below.
  w.add("ns", 1, repeat(10));
  std::string frames;
  for (int i = 0; i < 5; ++i) frames += zstd_frame(repeat(100 + i), true);
  w.add("ns", 2, frames);
  QetArchiveBuilder b(w);
  b.set_entry_flags(1, 0x01);
  // The sizes of the five frames add up to 510. They must match the index, or the entry would be
  // one piece for that reason and not because of the limit under test.
  b.set_entry_size(1, 100 + 101 + 102 + 103 + 104);
  auto reader = testing::open_bytes(b.bytes());
  ASSERT_TRUE(reader);
  const auto plain = must(reader->find_entry({"ns", 1}));
  const auto cut = must(reader->entry_pieces(plain, 4, 16));
  ASSERT_EQ(cut.size(), 3u);
  ByteBuffer out, scratch;
  ASSERT_TRUE(reader->read_entry_piece(plain, cut[2], out, scratch));
  EXPECT_EQ(text(out), repeat(10).substr(8));
  const auto packed = must(reader->find_entry({"ns", 2}));
  // The second argument cuts plain entries and does not split frames, which hold 100 bytes and
  // more here. The third is the most pieces allowed: five frames fit a limit of 5, and with 4 the
  // entry falls back to one piece instead of being given in part.
  EXPECT_EQ(must(reader->entry_pieces(packed, 4, 5)).size(), 5u);
  EXPECT_EQ(must(reader->entry_pieces(packed, 4, 4)).size(), 1u);
}

// What an entry stores, compressed bytes as they are, and nothing outside it or the file.
TEST(QetStoredBytes, ComeAsTheyLieAndStayInsideTheEntry) {
  QetWriter w;
  w.add("ns", 1, "plain bytes").add("ns", 2, std::string(500, 'q'), {.compress = true});
  QetArchiveBuilder b(w);
  const QetReader reader = must(testing::open_bytes(b.bytes()));
  const EntryInfo plain = must(reader.find_entry({"ns", 1}));
  const EntryInfo packed = must(reader.find_entry({"ns", 2}));
  std::string part(5, '\0');
  // "plain bytes" has 11 characters, and the 5 from offset 6 on are "bytes". The length to read is
  // taken from the span.
  ASSERT_TRUE(reader.read_stored(plain, 6, std::as_writable_bytes(std::span(part))));
  EXPECT_EQ(part, "bytes");
  // The buffer has the stored size, not the 500 bytes of content, because the frame comes back
  // without being decompressed.
  std::string frame(packed.comp_size, '\0');
  ASSERT_TRUE(reader.read_stored(packed, 0, std::as_writable_bytes(std::span(frame))));
  EXPECT_EQ(frame, b.bytes().substr(packed.offset, packed.comp_size));

  std::string one(1, '\0');
  // One byte starting exactly at the entry's end: 11 + 1 is more than 11, so it is refused
  // although the file goes on after it with other data.
  const auto past =
      reader.read_stored(plain, plain.comp_size, std::as_writable_bytes(std::span(one)));
  ASSERT_FALSE(past);
  EXPECT_EQ(
      past.error().message(),
      "Corruption detected: Stored part out of the entry 0x00000001: at 11 + 1 > comp_size 11");
  EntryInfo beyond = plain;
  // A record altered by the caller: its 4000 bytes reach past the end of the file. Reading one
  // byte at 0 would stay within the file, yet the record's whole range is judged first, with the
  // same error that read_entry gives.
  beyond.comp_size = 4000;
  const auto outside = reader.read_stored(beyond, 0, std::as_writable_bytes(std::span(one)));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), reader.read_entry(beyond).error().message());
}

}  // namespace
}  // namespace quillmoor::dat
