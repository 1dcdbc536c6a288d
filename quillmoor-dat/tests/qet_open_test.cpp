/*
 * Builds small QET archives, intact or with chosen fields patched, and checks what opening them
 * gives. The failure table pairs a builder function with the expected error variant and text; one
 * parameterised test writes the bytes to a real file, opens it and compares both. Further tests
 * cover path errors, accepted shapes, truncation at each length, the number of reads an opening
 * costs and the closing of the descriptor on failure. A second table holds headers with huge
 * claims and bounds the largest allocation made while they are rejected. Cases that break two
 * rules at once pin the order of the reader's checks.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "support/qet_archive_builder.h"

namespace quillmoor::dat {
namespace {

using testing::must;

using testing::IoCounter;
using testing::LargestAllocation;
using testing::QetArchiveBuilder;
using testing::TempDir;

// "Corruption" out of "Corruption(\"...\")": the variant's name.
std::string variant_name(const DatError& e) {
  // The cut falls at the first parenthesis or space. A debug text with neither gives npos, and
  // substr then returns the whole text, so a variant without a payload still yields its name.
  const std::string d = e.debug();
  return d.substr(0, d.find_first_of("( "));
}

// Shifts out the lowest byte first, and the cast to char keeps just those eight bits. 300 is
// 0x12C, so the result is 2C 01 00 00.
std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// Builds one 40-byte namespace record: the label zero-padded to 32 bytes, then start and count.
// resize would also cut a longer label, so callers must keep labels within 32 bytes.
std::string ns_record(std::string_view label, std::uint32_t start, std::uint32_t count) {
  std::string s(label);
  s.resize(32, '\0');
  return s + le32(start) + le32(count);
}

// Namespaces "a" (4 entries) and "b" (8 entries), stored plain.
QetWriter two_namespaces() {
  QetWriter w;
  for (std::uint32_t i = 0; i < 4; ++i) w.add("a", i, "alpha" + std::to_string(i));
  for (std::uint32_t i = 0; i < 8; ++i) w.add("b", 100 + i, "beta" + std::to_string(i));
  return w;
}

// One row of the failure table. make is a plain function pointer, so only lambdas without captures
// fit; the archive is built when its test runs, not when the table is initialised.
struct OpenCase {
  const char* name;
  QetArchiveBuilder (*make)();
  const char* variant;
  std::string message;
};

// Returns a new builder on each call, so a patch made for one case cannot leak into another.
QetArchiveBuilder base() { return QetArchiveBuilder(two_namespaces()); }

// Applies f to an otherwise valid archive of 12 entries, so the fault that f plants is what the
// reader meets.
template <typename F>
QetArchiveBuilder tweaked(F f) {
  QetArchiveBuilder b = base();
  f(b);
  return b;
}

// The arguments of raw() are entry count, index offset, metadata size and the bytes after the
// 24-byte header. An index record takes 60 bytes: 71,582,789 of them need 4,294,967,340 bytes,
// more than 32 bits hold, while one record fewer needs 4,294,967,280, which fits and is then
// refused because 24 + 4,294,967,280 passes the file's end. Metadata sits directly before the
// index, so its offset is index offset minus metadata size: 24 - 30 underflows, and 23 - 0 falls
// in the header.
const OpenCase kOpenCases[] = {
    {"TenByteFile", [] { return QetArchiveBuilder::raw(0, 24, 0).cut(10); }, "Io",
     "IO error: failed to fill whole buffer"},
    {"WrongMagic", [] { return tweaked([](QetArchiveBuilder& b) { b.set_magic(std::string_view("QEX\0", 4)); }); },
     "InvalidMagic", "Invalid magic for format: QET"},
    {"WrongMagicBeatsVersion",
     [] { return tweaked([](QetArchiveBuilder& b) { b.set_magic("QET!"); b.set_version(1); }); }, "InvalidMagic",
     "Invalid magic for format: QET"},
    {"Version1", [] { return tweaked([](QetArchiveBuilder& b) { b.set_version(1); }); }, "UnsupportedVersion",
     "Unsupported version: 1"},
    {"Version3", [] { return tweaked([](QetArchiveBuilder& b) { b.set_version(3); }); }, "UnsupportedVersion",
     "Unsupported version: 3"},
    {"IndexSizeOverflow", [] { return QetArchiveBuilder::raw(71'582'789, 24, 0); }, "Corruption",
     "Corruption detected: QET index size overflow"},
    {"LargestIndexSizeIsJudgedByLength", [] { return QetArchiveBuilder::raw(71'582'788, 24, 0); }, "Corruption",
     "Corruption detected: QET index extends beyond file size (4294967304 > 24)"},
    {"IndexRangeOverflow", [] { return QetArchiveBuilder::raw(1, std::numeric_limits<std::uint64_t>::max(), 0); },
     "Corruption", "Corruption detected: QET index range overflow"},
    {"IndexPastEnd", [] { return QetArchiveBuilder::raw(0, 25, 0); }, "Corruption",
     "Corruption detected: QET index extends beyond file size (25 > 24)"},
    {"MetadataOffsetUnderflow", [] { return QetArchiveBuilder::raw(0, 24, 30); }, "Corruption",
     "Corruption detected: QET metadata offset underflow"},
    {"MetadataInHeader", [] { return QetArchiveBuilder::raw(0, 23, 0); }, "Corruption",
     "Corruption detected: QET metadata offset 23 is within header area"},
    {"EntriesWithoutMetadata", [] { return QetArchiveBuilder::raw(3, 24, 0, std::string(180, '\0')); },
     "Corruption", "Corruption detected: QET v2 archives with entries must include namespace metadata"},
    {"MetadataTooShortForCount", [] { return QetArchiveBuilder::raw(0, 26, 2, "\x01\x02"); }, "BinRead",
     "Binary read error: failed to fill whole buffer"},
    {"MetadataSizeMismatch",
     [] { return QetArchiveBuilder::raw(0, 68, 44, le32(2) + ns_record("a", 0, 0)); }, "Corruption",
     "Corruption detected: QET metadata size mismatch: header says 44, metadata contents require 84"},
    // 4 + 40 * count wraps to 44 in 32 bits; the exact value must still disagree.
    {"MetadataSizeNeverWraps",
     [] { return QetArchiveBuilder::raw(0, 68, 44, le32(536'870'913) + ns_record("a", 0, 0)); }, "Corruption",
     "Corruption detected: QET metadata size mismatch: header says 44, metadata contents require 21474836524"},
    {"NoRunsButEntries",
     [] { return QetArchiveBuilder::raw(5, 28, 4, le32(0) + std::string(300, '\0')); }, "Corruption",
     "Corruption detected: QET namespace metadata covered 0 entries but header declares 5"},
    {"NamespaceBytesInvalid", [] { return tweaked([](QetArchiveBuilder& b) { b.set_namespace_name(0, std::string_view("a\0x", 3)); }); },
     "InvalidNamespace",
     "Invalid namespace: namespace bytes must be zero-padded without embedded trailing data"},
    {"NamespaceBytesEmpty", [] { return tweaked([](QetArchiveBuilder& b) { b.set_namespace_name(1, ""); }); },
     "InvalidNamespace", "Invalid namespace: namespace label cannot be empty"},
    {"DuplicateNamespace", [] { return tweaked([](QetArchiveBuilder& b) { b.set_namespace_name(1, "a"); }); },
     "Corruption", "Corruption detected: QET namespace metadata is not strictly sorted"},
    {"DescendingNamespaces",
     [] { return tweaked([](QetArchiveBuilder& b) { b.set_namespace_name(0, "b"); b.set_namespace_name(1, "a"); }); },
     "Corruption", "Corruption detected: QET namespace metadata is not strictly sorted"},
    {"FirstRunNotAtZero", [] { return tweaked([](QetArchiveBuilder& b) { b.set_namespace_start(0, 1); }); },
     "Corruption", "Corruption detected: QET namespace metadata is not contiguous: expected start 0, found 1"},
    {"GapBetweenRuns", [] { return tweaked([](QetArchiveBuilder& b) { b.set_namespace_start(1, 5); }); },
     "Corruption", "Corruption detected: QET namespace metadata is not contiguous: expected start 4, found 5"},
    {"SpanOverflow",
     [] { return tweaked([](QetArchiveBuilder& b) { b.set_namespace_entry_count(1, 0xFFFF'FFFF); }); }, "Corruption",
     "Corruption detected: QET namespace span overflow"},
    {"SpanBeyondHeaderCount", [] { return tweaked([](QetArchiveBuilder& b) { b.set_entry_count(10); }); },
     "Corruption", "Corruption detected: QET namespace span exceeds total entry count (12 > 10)"},
    {"RunsCoverTooFew",
     [] {
       return tweaked([](QetArchiveBuilder& b) {
         // Room for a thirteenth 60-byte record. Without it the index would run past the end of
         // the file, and that check would answer before the namespace runs are summed.
         b.bytes().append(60, '\0');
         b.set_entry_count(13);
       });
     },
     "Corruption", "Corruption detected: QET namespace metadata covered 12 entries but header declares 13"},
    // Two checks fail at once: the earlier one names the fault.
    {"UnsortedBeforeGap",
     [] { return tweaked([](QetArchiveBuilder& b) { b.set_namespace_name(1, "a"); b.set_namespace_start(1, 5); }); },
     "Corruption", "Corruption detected: QET namespace metadata is not strictly sorted"},
    {"HeaderAreaBeforeMissingMetadata", [] { return QetArchiveBuilder::raw(3, 23, 0, std::string(180, '\0')); },
     "Corruption", "Corruption detected: QET metadata offset 23 is within header area"},
};

// The leading :: is needed because a bare testing here names the project's own helper namespace,
// not GoogleTest. Plain TESTs below can share the suite name, since the parameterised runs are
// registered under the prefix All/.
class QetReaderOpen : public ::testing::TestWithParam<OpenCase> {};

// Every case goes through open() on a real file, the way archives reach the reader in use.
TEST_P(QetReaderOpen, FailsWithItsError) {
  const OpenCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.write("case.qet", c.make().bytes());
  auto reader = QetReader::open(path);
  // Must be an ASSERT: the lines below read error(), which has meaning only when opening failed.
  ASSERT_FALSE(reader) << "opened unexpectedly";
  EXPECT_EQ(variant_name(reader.error()), c.variant);
  EXPECT_EQ(reader.error().message(), c.message);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// a new row must follow that too.
INSTANTIATE_TEST_SUITE_P(All, QetReaderOpen, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QetReaderOpenPath, MissingFileIsPathErrorWithThePathAsGiven) {
  TempDir dir;
  const std::string path = dir.path() + "/missing.qet";
  auto reader = QetReader::open(path);
  ASSERT_FALSE(reader);
  ASSERT_TRUE(reader.error().is<DatError::PathError>());
  EXPECT_EQ(reader.error().message(), "Failed to open file at " + path + ": No such file or directory (os error 2)");
  // The path error wraps the system error, so the errno value stays available to callers beside
  // the text.
  EXPECT_EQ(reader.error().get_if<DatError::PathError>()->source.os_code(), ENOENT);
}

// Opening a directory for reading succeeds on Linux, and the failure comes from the first read as
// EISDIR. That is why the error is a plain I/O error with no path in it, unlike the missing file
// above.
TEST(QetReaderOpenPath, DirectoryFailsAtTheHeaderRead) {
  TempDir dir;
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
  // A pipe has no position to read at, so a positioned read fails with ESPIPE even though the open
  // itself succeeded.
  EXPECT_EQ(reader.error().message(), "IO error: Illegal seek (os error 29)");
}

TEST(QetReaderOpenPath, MinimalHeaderOnlyArchiveOpensEmpty) {
  TempDir dir;
  auto reader = QetReader::open(dir.write("min.qet", QetArchiveBuilder::raw(0, 24, 0).bytes()));
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_TRUE(reader->namespaces().empty());
  EXPECT_EQ(reader->file_len(), 24u);
}

TEST(QetReaderOpen, AcceptedShapes) {
  // count 0 metadata with no entries
  EXPECT_TRUE(testing::open_bytes(QetArchiveBuilder::raw(0, 28, 4, le32(0)).bytes()));
  // a label before a longer label that begins with it, an empty run, and trailing bytes after the index
  QetWriter w;
  // Added out of order on purpose: the expected list below shows that the labels are stored
  // sorted, with "abc" ahead of "abcd".
  w.add("abcd", 1, "x").add("abc", 2, "y").add_namespace("empty");
  // The index has to end within the file, not exactly at its end, so extra bytes behind it are
  // accepted.
  std::string bytes = w.build() + "trailing bytes are ignored";
  auto reader = testing::open_bytes(bytes);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->namespaces(), (std::vector<std::string>{"abc", "abcd", "empty"}));
  EXPECT_TRUE(reader->has_namespace("empty"));
}

TEST(QetReaderOpen, EveryTruncationFailsCleanly) {
  QetWriter w;
  for (std::uint32_t i = 0; i < 6; ++i) {
    w.add("eor/portal", i * 3, std::string(40 + i, static_cast<char>('a' + i)), {.compress = i % 2 == 0});
  }
  // Adds a second filled run and an empty one, so the cuts also fall within metadata of several
  // records.
  w.add("z", 7, "last").add_namespace("m");
  const std::string full = w.build();
  for (std::size_t len = 0; len < full.size(); ++len) {
    auto reader = testing::open_bytes(std::string_view(full).substr(0, len));
    EXPECT_FALSE(reader) << "cut at " << len;
  }
  auto reader = testing::open_bytes(full);
  ASSERT_TRUE(reader);
  // Guards against a loop that passes because the archive was bad to begin with. Id 6 is i = 2: 40
  // + 2 = 42 copies of 'c', stored compressed.
  EXPECT_EQ(must(reader->get_file_by_key({"eor/portal", 6})).as_chars(), std::string(42, 'c'));
}

// Two namespaces give 4 + 2 * 40 = 84 bytes of metadata, while the index takes 2000 * 60 = 120,000
// bytes. The byte count below would expose an opening that touched the index.
TEST(QetReaderOpen, CostsOneHeaderReadOneLengthQueryAndOneMetadataRead) {
  QetWriter w;
  for (std::uint32_t i = 0; i < 2000; ++i) w.add(i % 2 ? "odd" : "even", i, "data");
  QetLayout layout;
  const std::string bytes = w.build(&layout);
  auto fd = testing::memfd_with(bytes);
  // Created after the file has been filled, so the helper's own work stays out of the counts.
  const IoCounter io;
  auto reader = QetReader::from_source(std::move(fd));
  ASSERT_TRUE(reader);
  EXPECT_EQ(io.preads(), 2u);
  EXPECT_EQ(io.fstats(), 1u);
  EXPECT_EQ(io.bytes_read(), kQetHeaderSize + layout.metadata_size);  // never the index

  auto empty_fd = testing::memfd_with(QetArchiveBuilder::raw(0, 24, 0).bytes());
  const IoCounter io_empty;
  ASSERT_TRUE(QetReader::from_source(std::move(empty_fd)));
  // A metadata size of zero leaves nothing to fetch after the header.
  EXPECT_EQ(io_empty.preads(), 1u);
}

TEST(QetReaderOpen, FailureClosesTheFile) {
  auto fd = testing::memfd_with("QEX");
  // The number is noted before the move, because the descriptor object gives up its hold on it.
  // Nothing between the failed opening and the fcntl call may open another file, or the number
  // could be in use again.
  const int raw = fd.get();
  ASSERT_FALSE(QetReader::from_source(std::move(fd)));
  errno = 0;
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// Headers that claim huge sizes on a small file fail on arithmetic alone: nothing large is allocated.
struct HostileCase {
  const char* name;
  QetArchiveBuilder (*make)();
  std::string message;
};

const HostileCase kHostileCases[] = {
    {"EntryCountNear2To32", [] { return QetArchiveBuilder::raw(0xFFFF'FFF0, 24, 0); },
     "Corruption detected: QET index size overflow"},
    {"IndexOffsetNear2To64", [] { return QetArchiveBuilder::raw(2, 0xFFFF'FFFF'FFFF'FFF0, 4); },
     "Corruption detected: QET index range overflow"},
    {"MetadataSizeMax", [] { return QetArchiveBuilder::raw(0, 0xFFFF'FFFFull + 24, 0xFFFF'FFFF, le32(1)); },
     "Corruption detected: QET index extends beyond file size (4294967319 > 28)"},
    {"NamespaceCountMax", [] { return QetArchiveBuilder::raw(0, 68, 44, le32(0xFFFF'FFFF) + ns_record("a", 0, 0)); },
     "Corruption detected: QET metadata size mismatch: header says 44, metadata contents require 171798691804"},
};

class QetReaderHostileHeader : public ::testing::TestWithParam<HostileCase> {};

TEST_P(QetReaderHostileHeader, FailsWithoutLargeAllocation) {
  auto fd = testing::memfd_with(GetParam().make().bytes());
  // Declared outside the measured block so that the result can be inspected after counting has
  // ended. An optional holds its value inline and adds no allocation of its own.
  std::optional<DatResult<QetReader>> reader;
  std::size_t largest = 0;
  {
    const LargestAllocation peak;
    reader.emplace(QetReader::from_source(std::move(fd)));
    // Taken before the assertions below, whose message building may allocate.
    largest = peak.bytes();
  }
  ASSERT_FALSE(*reader);
  EXPECT_EQ(reader->error().message(), GetParam().message);
  if (LargestAllocation::supported()) {
    EXPECT_LT(largest, 4096u);
  }
}

INSTANTIATE_TEST_SUITE_P(All, QetReaderHostileHeader, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmoor::dat
