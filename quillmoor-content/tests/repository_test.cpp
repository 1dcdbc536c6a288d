/*
 * Tests how QET archives are mounted from a directory or a single path, which of them takes
 * precedence, and how assets and the soul emote catalog are read from what was mounted. A typical
 * test writes small archives into a TempDir, opens them through ContentRepository and compares
 * exact texts: log lines caught by RecordingSink, or an error message with its causes. The later
 * catalog tests render a whole catalog, or its error, to one string, so that reads by different
 * routes can be compared in full. Wording and order are therefore part of what is fixed here, and
 * a changed message needs its expectation changed too.
 */
#include "quillmoor_content/repository.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillmoor_content/log.h"
#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/counters.h"
#include "quillmoor_testing/memory_refusal.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/qet_archive_builder.h"
#include "quillmoor_testing/temp_dir.h"

namespace quillmoor::content {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::must;
using testing::TempDir;

// Captures every admitted record; admits records down to `level`.
class RecordingSink : public LogSink {
 public:
  // Registration lasts as long as the object, so the sink must be constructed before the
  // repository call whose records are wanted. Use one at a time: the destructor resets the sink to
  // null without looking at which one is installed.
  explicit RecordingSink(LogLevel level = LogLevel::Trace) : level_(level) { set_log_sink(this); }
  ~RecordingSink() override { set_log_sink(nullptr); }
  // Lower LogLevel values are the more severe ones: a sink built with Warn refuses Info, while the
  // default Trace admits both.
  bool enabled(LogLevel level, std::string_view) const override { return level <= level_; }
  void log(LogLevel level, std::string_view target, std::string_view message) override {
    // Checked on each record, so a message logged under another target fails the test that
    // provoked it. The level is not filtered here; that is left to enabled().
    EXPECT_EQ(target, "quillmoor_content::repository");
    // Two labels are enough for the comparisons: whatever is not Warn is stored as INFO.
    records.push_back(std::string(level == LogLevel::Warn ? "WARN " : "INFO ") +
                      std::string(message));
  }
  std::vector<std::string> records;

 private:
  LogLevel level_;
};

std::string archive_with(std::initializer_list<std::string_view> namespaces) {
  // Each namespace gets one entry with the same id and payload, so archives made here differ just
  // in their names and in the namespaces they expose.
  dat::QetWriter writer;
  for (std::string_view ns : namespaces) writer.add(ns, 1, "x");
  return must(writer.build());
}

// b.qet comes first because it has two namespaces against one. The other three tie on that count
// and fall back to bytes: 'A' (0x41) sorts before 'a' (0x61), and in "a.qet" against "a_.qet" the
// '.' (0x2E) sorts before '_' (0x5F). A locale-aware or case-insensitive comparison would give a
// different list.
TEST(FromQetDir, OrdersByNamespaceCountThenNameBytes) {
  TempDir dir;
  dir.write("a.qet", archive_with({"eor/portal"}));
  dir.write("b.qet", archive_with({"eor/portal", "zz"}));
  dir.write("A.qet", archive_with({"eor/portal"}));
  dir.write("a_.qet", archive_with({"eor/portal"}));
  RecordingSink sink;
  auto repo = ContentRepository::from_qet_dir(dir.path());
  ASSERT_TRUE(repo) << repo.error().message();
  EXPECT_EQ(repo->sources().size(), 4u);
  EXPECT_EQ(repo->origin(), dir.path());
  const std::string d = dir.path();
  EXPECT_THAT(
      sink.records,
      ElementsAre("INFO Mounted content source " + d + "/b.qet with namespaces [eor/portal, zz]",
                  "INFO Mounted content source " + d + "/A.qet with namespaces [eor/portal]",
                  "INFO Mounted content source " + d + "/a.qet with namespaces [eor/portal]",
                  "INFO Mounted content source " + d + "/a_.qet with namespaces [eor/portal]"));
}

// The scan matches the extension by case and does not descend: upper.QET and notes.txt leave no
// record, and neither does deeper/hidden.qet. A directory that is itself named sub.qet is tried,
// though, and fails with the system's own error.
TEST(FromQetDir, SkipsBadAndEmptyArchivesWithWarningsBeforeMounting) {
  TempDir dir;
  dir.write("bad.qet", "not an archive at all, but long enough");
  dir.write("empty.qet", must(dat::QetWriter().build()));
  dir.write("good.qet", archive_with({"eor/portal"}));
  dir.write("upper.QET", "ignored without a word");
  dir.write("notes.txt", "ignored");
  ::mkdir(dir.file("sub.qet").c_str(), 0755);
  ::mkdir(dir.file("deeper").c_str(), 0755);
  dir.write("deeper/hidden.qet", archive_with({"eor/portal"}));
  RecordingSink sink;
  auto repo = ContentRepository::from_qet_dir(dir.path());
  ASSERT_TRUE(repo) << repo.error().message();
  EXPECT_EQ(repo->sources().size(), 1u);
  // Three warnings and one mount line. This has to be an ASSERT, since the range below ends one
  // before end() and would be invalid for an empty list.
  ASSERT_EQ(sink.records.size(), 4u);
  // Warnings come in listing order, which the file system decides; the mount line comes last.
  std::vector<std::string> warnings(sink.records.begin(), sink.records.end() - 1);
  std::sort(warnings.begin(), warnings.end());
  const std::string d = dir.path();
  EXPECT_THAT(warnings, ElementsAre("WARN Could not open QET archive " + d +
                                        "/bad.qet: Invalid magic for format: QET",
                                    "WARN Could not open QET archive " + d +
                                        "/sub.qet: IO error: Is a directory (os error 21)",
                                    "WARN Skipping QET archive " + d +
                                        "/empty.qet because it exposes no namespaces"));
  EXPECT_EQ(sink.records.back(),
            "INFO Mounted content source " + d + "/good.qet with namespaces [eor/portal]");
}

// Counts through /proc, so this works on Linux. The iterator's own descriptor for the directory is
// counted too, but equally in each call, so it cancels out when two results are compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

TEST(FromQetDir, KeepsOnlyMountedArchivesOpen) {
  TempDir dir;
  dir.write("bad.qet", "QET\0\x09\0\0\0 and the rest of a header");
  dir.write("empty.qet", must(dat::QetWriter().build()));
  dir.write("good.qet", archive_with({"eor/portal"}));
  const std::size_t before = open_descriptors();
  {
    auto repo = ContentRepository::from_qet_dir(dir.path());
    ASSERT_TRUE(repo);
    // Exactly one more than before: the reader of good.qet stays open for later reads, while the
    // files of the two archives that were turned down are already closed.
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  // The inner scope has destroyed the repository, and the last reader's descriptor must have gone
  // with it.
  EXPECT_EQ(open_descriptors(), before);
}

// A FIFO opened for reading would wait for a writer forever; the scan must pass it by.
TEST(FromQetDir, FifoNamedLikeAnArchiveDoesNotBlock) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("x.qet").c_str(), 0644), 0);
  dir.write("good.qet", archive_with({"eor/portal"}));
  // Warn keeps the mount line of good.qet out of the records, so the list holds the FIFO's warning
  // alone.
  RecordingSink sink(LogLevel::Warn);
  auto repo = ContentRepository::from_qet_dir(dir.path());
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->sources().size(), 1u);
  EXPECT_THAT(sink.records, ElementsAre("WARN Could not open QET archive " + dir.file("x.qet") +
                                        ": IO error: Illegal seek (os error 29)"));
  // The single-path route must not block either. It is given "x", resolves that to x.qet, and
  // reports the same text as an error where the scan only warned.
  auto single = ContentRepository::from_qet_path(dir.file("x"));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), "Could not open QET archive " + dir.file("x.qet") +
                                          ": IO error: Illegal seek (os error 29)");
}

TEST(FromQetDir, NamespaceListIsNotBuiltWhenInfoIsOff) {
  TempDir dir;
  dir.write("good.qet", archive_with({"eor/portal"}));
  // A good archive yields nothing but an Info line. Since log() stores whatever reaches it, an
  // empty list shows that the level was checked before the sink was called.
  RecordingSink sink(LogLevel::Warn);
  ASSERT_TRUE(ContentRepository::from_qet_dir(dir.path()));
  EXPECT_THAT(sink.records, IsEmpty());
}

// An empty directory is a success with no sources, not an error. The failure comes later, when
// something is read; see EmptyRepositoryNamesItsOrigin.
TEST(FromQetDir, EmptyDirectoryMountsNothing) {
  TempDir dir;
  RecordingSink sink;
  auto repo = ContentRepository::from_qet_dir(dir.path());
  ASSERT_TRUE(repo);
  EXPECT_THAT(repo->sources(), IsEmpty());
  EXPECT_THAT(sink.records, IsEmpty());
}

TEST(FromQetDir, RejectsWhatIsNotADirectory) {
  TempDir dir;
  const std::string file = dir.write("plain.qet", archive_with({"eor/portal"}));
  // An existing plain file and a path that does not exist get the same message, and no system
  // error is attached as a cause.
  for (const std::string& path : {file, dir.file("missing")}) {
    auto repo = ContentRepository::from_qet_dir(path);
    ASSERT_FALSE(repo);
    EXPECT_EQ(repo.error().message(),
              "Expected an QET directory but " + path + " is not a directory.");
    EXPECT_THAT(repo.error().causes(), IsEmpty());
  }
}

TEST(FromQetPath, FindsTheCandidateAndNamesItAsOrigin) {
  TempDir dir;
  dir.write("client.qet", archive_with({"eor/portal"}));
  // The extension is added when there is none and replaced when it is another one, including the
  // upper-case QET and the bare trailing dot. The origin is the file that was opened, not the text
  // that was given.
  for (const char* given : {"client", "client.dat", "client.QET", "client.", "client.qet"}) {
    auto repo = ContentRepository::from_qet_path(dir.file(given));
    ASSERT_TRUE(repo) << given << ": " << repo.error().message();
    EXPECT_EQ(repo->sources().size(), 1u);
    EXPECT_EQ(repo->origin(), dir.file("client.qet"));
  }
}

TEST(FromQetPath, FailuresNameThePath) {
  TempDir dir;
  dir.write("bad.qet", "QEX\0");
  dir.write("empty.qet", must(dat::QetWriter().build()));
  struct Case {
    std::string path;
    std::string message;
  };
  // "ghost" and "gone.qet" are both absent but fail at different steps. A path already ending in
  // .qet is taken as it stands, so opening it fails with the system's reason; any other path needs
  // a candidate that exists, so "ghost" fails before anything is opened. "empty" shows that the
  // message names the resolved file.
  const Case cases[] = {
      {dir.file("ghost"), "Could not resolve an QET archive from " + dir.file("ghost") + "."},
      {dir.file("bad.qet"), "Could not open QET archive " + dir.file("bad.qet") +
                                ": IO error: failed to fill whole buffer"},
      {dir.file("empty"), "QET archive " + dir.file("empty.qet") + " exposes no namespaces."},
      {dir.file("gone.qet"), "Could not open QET archive " + dir.file("gone.qet") +
                                 ": Failed to open file at " + dir.file("gone.qet") +
                                 ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto repo = ContentRepository::from_qet_path(c.path);
    ASSERT_FALSE(repo) << c.path;
    EXPECT_EQ(repo.error().message(), c.message);
  }
}

TEST(MissingAssetError, WithAndWithoutOrigin) {
  // The id is printed as eight upper-case hex digits, zero-padded, so 7 becomes 0x00000007. An
  // empty description drops its parentheses, and without an origin the ending speaks of the
  // mounted namespaces instead.
  const dat::ResourceKey key{"eor/portal", 0x0E000007};
  EXPECT_EQ(
      missing_asset_error(key, "chat pose table", std::string("/srv/client")).message(),
      "Missing asset eor/portal:0x0E000007 (chat pose table) while reading client data from /srv/client.");
  EXPECT_EQ(
      missing_asset_error(key, "chat pose table", std::nullopt).message(),
      "Missing asset eor/portal:0x0E000007 (chat pose table) in the mounted resource namespaces.");
  EXPECT_EQ(missing_asset_error({"eor/art", 7}, "", std::string("/srv/client")).message(),
            "Missing asset eor/art:0x00000007 while reading client data from /srv/client.");
}

// The namespace and id under which read_soul_emote_catalog() looks for its table. A table stored
// under any other key counts as missing, which the "missing key" case relies on.
constexpr std::string_view kPortal = "eor/portal";
constexpr std::uint32_t kTableId = 0x0E000007;
// The outermost message of a failed catalog read. What went wrong is told by the causes beneath
// it, so the tests check both.
constexpr std::string_view kOuter = "failed to load chat pose table for soul emote catalog";

// Six tokens, two of whose poses have emotes.
std::string sample_table() {
  dat::ChatPoseTableWriter table;
  table.add_token("wave", "WAVE");
  table.add_token("b", "BOW");
  table.add_token("ab", "BOW");
  table.add_token("a", "BOW");
  table.add_token("Zed", "WAVE");
  // NOPOSE gets no add_pose(), which makes "lost" a token whose pose has no emotes.
  table.add_token("lost", "NOPOSE");
  table.add_pose("WAVE", "You wave.", "%s waves.");
  table.add_pose("BOW", "You bow.", "");
  return must(table.build());
}

tl::expected<SoulEmoteCatalog, ChainError> catalog_from(const TempDir& dir) {
  // The repository dies when this function returns, so the tests read a catalog that has outlived
  // the archive reader. The catalog must therefore own its texts. The directory has to be one that
  // mounts.
  auto repo = ContentRepository::from_qet_dir(dir.path());
  EXPECT_TRUE(repo) << repo.error().message();
  return repo->read_soul_emote_catalog();
}

TEST(ReadSoulEmoteCatalog, RegularEntryBeatsEarlierFallback) {
  // Maps the same token to a pose that sample_table() does not have, so the resolved pose tells
  // which archive's table was read.
  dat::ChatPoseTableWriter other;
  other.add_token("wave", "FROM_B");
  TempDir dir;
  // a.qet sorts first, but holds only a fallback copy.
  must(dat::QetWriter()
           .add(kPortal, kTableId, sample_table(), {.fallback = true})
           .write_file(dir.file("a.qet")));
  must(dat::QetWriter().add(kPortal, kTableId, must(other.build())).write_file(dir.file("b.qet")));
  auto catalog = catalog_from(dir);
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_EQ(catalog->resolve("wave")->pose, "FROM_B");
}

TEST(ReadSoulEmoteCatalog, TrailingBytesAfterTheTableAreIgnored) {
  TempDir dir;
  // The entry's size covers the junk as well, so the decoder sees the extra bytes and has to stop
  // at the end of the table by its own counts.
  must(dat::QetWriter()
           .add(kPortal, kTableId, sample_table() + "trailing junk")
           .write_file(dir.file("a.qet")));
  auto catalog = catalog_from(dir);
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_EQ(catalog->tokens().size(), 6u);
}

TEST(ReadSoulEmoteCatalog, ErrorChains) {
  struct Case {
    const char* name;
    std::string archive;
    std::string message;
    std::vector<std::string> causes_after_outer;  // "{dir}" stands for the directory
  };
  // Stored under the id after kTableId, so its content plays no part: the lookup fails before any
  // table is decoded.
  std::string empty_table(12, '\0');
  const Case cases[] = {
      {"missing key",
       must(dat::QetWriter().add(kPortal, kTableId + 1, empty_table).build()),
       std::string(kOuter),
       {"Missing asset eor/portal:0x0E000007 (chat pose table) while reading client data from {dir}."}},
      {"cut table",
       must(dat::QetWriter().add(kPortal, kTableId, "abc").build()),
       std::string(kOuter),
       {"failed to parse chat pose table", "<binread>"}},
      {"size mismatch",
       [] {
         // The frame holds 64 bytes while the index is made to claim 65. The mismatch is reported
         // by the archive layer, so no parse message stands between it and the outer one.
         testing::QetArchiveBuilder b(
             dat::QetWriter().add(kPortal, kTableId, std::string(64, 'x'), {.compress = true}));
         b.set_entry_size(0, 65);  // 65 instead of 64
         return b.bytes();
       }(),
       std::string(kOuter),
       {"Corruption detected: Decompressed size mismatch for 0x0E000007: expected 65, got 64"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("a.qet", c.archive);
    auto catalog = catalog_from(dir);
    ASSERT_FALSE(catalog) << c.name;
    EXPECT_EQ(catalog.error().message(), c.message) << c.name;
    // Must stop the test on a mismatch, as the loop below indexes both lists by the same i.
    ASSERT_EQ(catalog.error().causes().size(), c.causes_after_outer.size()) << c.name;
    for (std::size_t i = 0; i < c.causes_after_outer.size(); ++i) {
      std::string expected = c.causes_after_outer[i];
      // 5 is the length of "{dir}". The directory is created inside the loop, so its path cannot
      // be written into the table of cases.
      if (auto at = expected.find("{dir}"); at != std::string::npos)
        expected.replace(at, 5, dir.path());
      // A marker, not a text: the parser's report is checked by two fragments, the field it
      // stopped at and the reason. "abc" has three bytes, too few even for the first field.
      if (expected == "<binread>") {
        EXPECT_THAT(catalog.error().causes()[i],
                    ::testing::HasSubstr("While parsing field 'id' in ChatPoseTable"));
        EXPECT_THAT(catalog.error().causes()[i],
                    ::testing::HasSubstr("failed to fill whole buffer"));
      } else {
        EXPECT_EQ(catalog.error().causes()[i], expected) << c.name;
      }
    }
  }
}

TEST(ReadSoulEmoteCatalog, IoErrorKeepsItsCause) {
  TempDir dir;
  testing::QetArchiveBuilder b(dat::QetWriter().add(kPortal, kTableId, std::string(12, '\0')));
  // Move the stored bytes behind the index, so that cutting them off leaves the index readable.
  const std::size_t index_end = b.bytes().size();
  b.bytes() += std::string(12, '\0');
  // Entry 0 now points at the 12 bytes just appended, which lie at the very end of the file.
  b.set_entry_offset(0, index_end);
  dir.write("a.qet", b.bytes());
  auto repo = ContentRepository::from_qet_dir(dir.path());
  ASSERT_TRUE(repo);
  // Shrink the file under the open reader: the entry read then runs out of data.
  ASSERT_EQ(::truncate(dir.file("a.qet").c_str(), static_cast<off_t>(index_end + 4)), 0);
  // Four of the entry's 12 bytes are left. The read has to come back as an error with two causes,
  // the wrapped I/O error and then the bare reason under it.
  auto catalog = repo->read_soul_emote_catalog();
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().message(), kOuter);
  EXPECT_THAT(catalog.error().causes(),
              ElementsAre("IO error: failed to fill whole buffer", "failed to fill whole buffer"));
}

// The bytes of the entry that wins, or which of the two failures it was, with its own text.
TEST(ReadAsset, BytesOrMissingOrUnreadable) {
  // a.qet precedes b.qet, having two namespaces against one, yet its entry for id 1 is a fallback
  // and loses to the regular one in b.qet. Id 2 exists only as a fallback and is still served.
  TempDir dir;
  must(dat::QetWriter()
           .add(kPortal, 1, "low", {.fallback = true})
           .add(kPortal, 2, "fallback only", {.fallback = true})
           .add_namespace("eor/art")
           .write_file(dir.file("a.qet")));
  testing::QetArchiveBuilder b(dat::QetWriter()
                                   .add(kPortal, 1, "high")
                                   .add(kPortal, 3, std::string(64, 'x'), {.compress = true}));
  // Entry indexes count from 0 in the order of adding, so this changes id 3 and leaves id 1
  // readable.
  b.set_entry_size(1, 65);  // the frame gives 64
  dir.write("b.qet", b.bytes());
  auto repo = ContentRepository::from_qet_dir(dir.path());
  ASSERT_TRUE(repo);

  for (const auto& [id, bytes] : {std::pair{1u, "high"}, {2u, "fallback only"}}) {
    auto read = repo->read_asset({kPortal, id}, "x");
    ASSERT_TRUE(read) << read.error().error.message();
    EXPECT_EQ(read->as_chars(), bytes);
  }

  // Id 9 is in neither archive. The error is the one missing_asset_error() builds, with the
  // scanned directory as its origin.
  auto missing = repo->read_asset({kPortal, 9}, "the thing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AssetReadError::Kind::Missing);
  EXPECT_EQ(missing.error().error.message(),
            missing_asset_error({kPortal, 9}, "the thing", dir.path()).message());
  EXPECT_THAT(missing.error().error.causes(), IsEmpty());

  // The entry exists but cannot be decompressed, so the kind differs from Missing. The message
  // stands by itself here; the catalog's outer message is not added by read_asset().
  auto unreadable = repo->read_asset({kPortal, 3}, "x");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, AssetReadError::Kind::Unreadable);
  EXPECT_EQ(unreadable.error().error.message(),
            "Corruption detected: Decompressed size mismatch for 0x00000003: expected 65, got 64");
}

// A table whose catalog needs more than a megabyte: its memory is mapped, on huge pages where the
// system grants them.
std::string large_table() {
  dat::ChatPoseTableWriter table;
  // 7919 and 20000 have no common factor, so i * 7919 % 20000 takes each value below 20000 once:
  // the tokens are distinct and added out of key order. For the same reason the number is a
  // multiple of 50 exactly when i is, so token0, token50 and so on exist only with the 0xE9
  // suffix. The largest product, about 158 million, fits an int.
  for (int i = 0; i < 20000; ++i) {
    table.add_token(fmt::format("token{}{}", i * 7919 % 20000, i % 50 == 0 ? "\xE9" : ""),
                    fmt::format("Pose{}", i % 700));
  }
  // Only even poses get emotes, so a token's pose has them exactly when its i is even: 700 is
  // even, and i % 700 keeps the parity of i. The bytes 0x93 and 0x94 are the curly quotes of
  // windows-1252.
  for (int p = 0; p < 700; p += 2)
    table.add_pose(fmt::format("Pose{}", p), "You do it.", fmt::format("%s does \x93{}\x94.", p));
  return must(table.build());
}

std::vector<std::string> listing(const SoulEmoteCatalog& catalog) {
  std::vector<std::string> rows;
  // Rows come in key order, and returning true asks for the next one. Each row is formatted into a
  // string of its own, so the list stays valid after the catalog is gone.
  catalog.for_each_row(0, catalog.token_count(), [&rows](const SoulEmoteResolution& row) {
    rows.push_back(
        fmt::format("{} => {} => {}", row.token, row.pose, row.other_emote.value_or("<missing>")));
    return true;
  });
  return rows;
}

// Where the system refuses huge pages and committing ahead, the catalog is the same.
TEST(ReadSoulEmoteCatalog, SameCatalogWhenTheFastPathsAreRefused) {
  TempDir dir;
  must(dat::QetWriter()
           .add(kPortal, kTableId, large_table(), {.compress = true})
           .write_file(dir.file("a.qet")));
  // Read before the refusal below is set up, so this is the ordinary result. The ASSERT on its
  // size rules out a match between two empty listings.
  const auto expected = listing(must(catalog_from(dir)));
  ASSERT_EQ(expected.size(), 20000u);
  const testing::MemoryRefusal refusal(testing::MemoryRefusal::What::Advice);
  auto catalog = catalog_from(dir);
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_EQ(listing(*catalog), expected);
  // Shows that something was in fact refused; otherwise the comparison above would be between two
  // ordinary reads.
  EXPECT_GT(refusal.refused(), 0u);
}

// The catalog, or the error with its causes, as one text to compare.
std::string outcome(const tl::expected<SoulEmoteCatalog, ChainError>& catalog) {
  // The error report includes the causes, so two outcomes are equal only if the whole chains
  // agree.
  if (!catalog) return format_error_report(catalog.error());
  return fmt::format("{} tokens, {} poses\n{}", catalog->token_count(), catalog->pose_count(),
                     fmt::join(listing(*catalog), "\n"));
}

// What the catalog resolves `token` to, or the catalog's error, in the form of lookup_outcome().
std::string resolve_outcome(const tl::expected<SoulEmoteCatalog, ChainError>& catalog,
                            std::string_view token) {
  if (!catalog) return format_error_report(catalog.error());
  const auto found = catalog->resolve(token);
  if (!found) return "unknown";
  return fmt::format("{} {} {}", found->pose, found->my_emote.value_or("<missing>"),
                     found->other_emote.value_or("<missing>"));
}

std::string lookup_outcome(
    const tl::expected<std::optional<dat::ChatPoseLookup>, ChainError>& found) {
  // Two layers: the outer one fails when the table could not be read, the inner one is empty when
  // the table was read and lacks the token. "unknown" and "<missing>" must be spelled as in
  // resolve_outcome(), as the strings are compared directly.
  if (!found) return format_error_report(found.error());
  if (!*found) return "unknown";
  return fmt::format("{} {} {}", (*found)->pose, (*found)->my_emote.value_or("<missing>"),
                     (*found)->other_emote.value_or("<missing>"));
}

// Decoding while a second thread decompresses gives what decoding afterwards gives, with the token
// order made during the decode or after: the same catalog, and for a frame damaged or cut anywhere,
// a table cut short or a size that lies, the same error, the decompression's first. A lookup, on
// one thread or two, gives what the catalog resolves, or the catalog's error.
TEST(ReadSoulEmoteCatalog, OverlappedReadMatchesTheOneThreadRead) {
  const std::string table = large_table();
  const auto build = [&](std::string_view stored_table) {
    return testing::QetArchiveBuilder(
        dat::QetWriter().add(kPortal, kTableId, stored_table, {.compress = true}));
  };
  std::vector<std::pair<std::string, std::string>> archives;
  archives.emplace_back("intact", build(table).bytes());
  // Kept as the pattern for the cases below: its layout tells where the frame lies in the file,
  // and each case copies it before changing one thing.
  const auto intact = build(table);
  const std::uint64_t stored_at = intact.layout().data_offsets.at(0);
  const std::size_t stored_size = intact.layout().stored_sizes.at(0);
  // The start, the middle and the tail of the frame, so that damage is met before, during and near
  // the end of decompression. For the cut, 0 leaves an empty frame.
  for (const std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{40}, stored_size / 3,
                               stored_size / 2, stored_size - 9, stored_size - 1}) {
    auto damaged = intact;
    // XOR with a nonzero value always changes the byte, whatever it was, so no case is left intact
    // by chance.
    damaged.bytes()[stored_at + at] = static_cast<char>(damaged.bytes()[stored_at + at] ^ 0x41);
    archives.emplace_back(fmt::format("damaged at {}", at), damaged.bytes());
    auto cut = intact;
    cut.set_entry_comp_size(0, static_cast<std::uint32_t>(at));
    archives.emplace_back(fmt::format("frame cut at {}", at), cut.bytes());
  }
  // These frames are sound and decompress fully; it is the decoder that runs out of data, from
  // within the first field up to one byte short of the end.
  for (const std::size_t length :
       {std::size_t{3}, std::size_t{200}, table.size() / 2, table.size() - 1}) {
    archives.emplace_back(fmt::format("table cut at {}", length),
                          build(std::string_view(table).substr(0, length)).bytes());
  }
  auto lying = build(table);
  // The frame still holds the complete table, so decoding by itself finds nothing amiss. The error
  // must come from the size check, even if the decode has finished by then.
  lying.set_entry_size(0, static_cast<std::uint32_t>(table.size() + 1));
  archives.emplace_back("size one more", lying.bytes());

  for (const auto& [name, archive] : archives) {
    TempDir dir;
    dir.write("a.qet", archive);
    const auto repo = must(ContentRepository::from_qet_dir(dir.path()));
    // The reference for each comparison below: decompression and decoding one after the other on
    // this thread.
    const auto one_thread =
        repo.read_soul_emote_catalog({.overlap = ContentRepository::Overlap::Never});
    const std::string expected = outcome(one_thread);
    // No rows ordered early, the first few selected, all of them sorted.
    for (const std::size_t rows : {std::size_t{0}, std::size_t{50}, SIZE_MAX}) {
      // for_each_row() serves a full listing from the early order only if that covers all the
      // rows. With 0 or 50 rows ordered early, the whole sort runs afterwards and must arrive at
      // the same list.
      EXPECT_EQ(outcome(repo.read_soul_emote_catalog(
                    {.overlap = ContentRepository::Overlap::Always, .listed_rows = rows})),
                expected)
          << name << ", " << rows << " rows ordered while decoding";
    }
    {
      const testing::ThreadRefusal refusal;  // no thread to be had: all of it on this one
      EXPECT_EQ(
          outcome(repo.read_soul_emote_catalog({.overlap = ContentRepository::Overlap::Always})),
          expected)
          << name << ", no thread to be had";
    }
    // Without this, a broken large_table() could pass, with an error compared to the same error
    // throughout.
    if (name == "intact") {
      EXPECT_THAT(expected, ::testing::StartsWith("20000 tokens"));
    }
    // Found with emotes, found without, stored in windows-1252, not there.
    for (const std::string_view token : {"token0\u00E9", "token7919", "token2", "token0"}) {
      // For a damaged archive this is the error report, so the lookup has to fail with the same
      // message and causes as the catalog, and not merely find nothing.
      const std::string resolved = resolve_outcome(one_thread, token);
      for (const auto overlap :
           {ContentRepository::Overlap::Never, ContentRepository::Overlap::Always})
        EXPECT_EQ(lookup_outcome(repo.look_up_soul_emote(token, overlap)), resolved)
            << name << ", " << token;
    }
    // Fixed values, since the comparisons above only show that the routes agree. "token0é" is i =
    // 0, so Pose0, whose quotes arrive as U+201C and U+201D. "token7919" is i = 1, so the odd
    // Pose1 without emotes. Plain "token0" does not exist, because 0 is a multiple of 50.
    if (name == "intact") {
      EXPECT_EQ(resolve_outcome(one_thread, "token0\u00E9"),
                "Pose0 You do it. %s does \u201C0\u201D.");
      EXPECT_EQ(resolve_outcome(one_thread, "token7919"), "Pose1 <missing> <missing>");
      EXPECT_EQ(resolve_outcome(one_thread, "token0"), "unknown");
    }
  }
}

TEST(ReadSoulEmoteCatalog, NoMemoryForTheDecodedTableIsAnError) {
  TempDir dir;
  // The large table is needed because its catalog's memory is mapped, and mapping is what gets
  // refused. The archive must still mount under the refusal, as catalog_from() does both steps.
  must(dat::QetWriter().add(kPortal, kTableId, large_table()).write_file(dir.file("a.qet")));
  const testing::MemoryRefusal refusal(testing::MemoryRefusal::What::Mapping);
  auto catalog = catalog_from(dir);
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().message(), kOuter);
  EXPECT_THAT(catalog.error().causes(), ElementsAre("Cannot allocate memory (os error 12)"));
}

TEST(ReadSoulEmoteCatalog, EmptyRepositoryNamesItsOrigin) {
  TempDir dir;
  // Mounting nothing succeeded, so the read is what fails, and its cause still names the directory
  // that was scanned.
  auto catalog = catalog_from(dir);
  ASSERT_FALSE(catalog);
  EXPECT_THAT(
      catalog.error().causes(),
      ElementsAre(
          "Missing asset eor/portal:0x0E000007 (chat pose table) while reading client data from " +
          dir.path() + "."));
}

// The system calls see a path only up to its first NUL byte; such a path must not name what its
// prefix names.
TEST(Repository, PathWithNulByteNamesNothing) {
  TempDir dir;
  dir.write("client", "a plain file");
  dir.write("client.qet", archive_with({"eor/portal"}));
  using namespace std::string_literals;
  // The s suffix makes a std::string that keeps the NUL and what follows; a plain literal would
  // end at the NUL. Up to that byte this path names the existing directory, and other_ext below
  // names a valid archive, so truncation would mount something.
  const std::string in_dir = dir.path() + "\0/ignored"s;
  const std::string no_ext = dir.file("client\0x"s);
  const std::string other_ext = dir.file("client.qet\0.dat"s);
  const std::string qet_ext = dir.file("client\0.qet"s);
  struct Case {
    bool directory;
    std::string path;
    std::string message;
  };
  // The last path ends in .qet after its NUL, so it is taken as it stands and fails on opening;
  // the two before it find no candidate. The messages repeat the full path, NUL included.
  const Case cases[] = {
      {true, in_dir, "Expected an QET directory but " + in_dir + " is not a directory."},
      {false, no_ext, "Could not resolve an QET archive from " + no_ext + "."},
      {false, other_ext, "Could not resolve an QET archive from " + other_ext + "."},
      {false, qet_ext,
       "Could not open QET archive " + qet_ext + ": Failed to open file at " + qet_ext +
           ": file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    auto repo = c.directory ? ContentRepository::from_qet_dir(c.path)
                            : ContentRepository::from_qet_path(c.path);
    // A path that mounts by mistake turns into "<mounted>", so the failure output shows it instead
    // of the test reading an error that is not there.
    EXPECT_EQ(repo ? "<mounted>" : repo.error().message(), c.message);
  }
}

}  // namespace
}  // namespace quillmoor::content

namespace quillmoor::content {
namespace {

// Tools explain the precedence from these lists, so they must say exactly what the scan did.
TEST(ContentRepositoryArchives, PathsInPrecedenceOrderAndSkipsWithTheirWarnings) {
  TempDir dir;
  dir.write("a.qet", archive_with({"eor/portal"}));
  dir.write("b.qet", archive_with({"eor/portal", "zz"}));
  dir.write("bad.qet", "not an archive at all, but long enough");
  dir.write("empty.qet", must(dat::QetWriter().build()));
  // Warn leaves out the mount lines, so the records can be compared one to one with skipped().
  RecordingSink sink(LogLevel::Warn);
  auto repo = ContentRepository::from_qet_dir(dir.path());
  ASSERT_TRUE(repo) << repo.error().message();

  ASSERT_EQ(repo->archives().size(), 2u);
  EXPECT_EQ(repo->archives()[0].path, dir.file("b.qet"));
  EXPECT_EQ(repo->archives()[1].path, dir.file("a.qet"));
  // The same reader objects at the same positions, compared by address: archives() adds the paths
  // to what sources() holds.
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(repo->archives()[i].reader.get(), repo->sources()[i].get());

  std::vector<std::string> skipped;
  for (const auto& s : repo->skipped()) skipped.push_back("WARN " + s.reason);
  // Compared unsorted, because both lists must follow the order of the scan. Only the paths are
  // sorted below, since the file system decides that order.
  EXPECT_EQ(skipped, sink.records);  // the same words, in the same order
  std::vector<std::string> paths;
  for (const auto& s : repo->skipped()) paths.push_back(s.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_THAT(paths, ElementsAre(dir.file("bad.qet"), dir.file("empty.qet")));
}

TEST(ContentRepositoryArchives, SingleArchiveIsTheCandidateMounted) {
  TempDir dir;
  dir.write("client.qet", archive_with({"eor/portal"}));
  auto repo = ContentRepository::from_qet_path(dir.file("client.dat"));
  ASSERT_TRUE(repo) << repo.error().message();
  ASSERT_EQ(repo->archives().size(), 1u);
  // The path is the resolved one, although client.dat was asked for.
  EXPECT_EQ(repo->archives()[0].path, dir.file("client.qet"));
  EXPECT_THAT(repo->skipped(), IsEmpty());
}

TEST(QetArchivePath, TheArchiveFromQetPathWouldOpen) {
  TempDir dir;
  dir.write("client.qet", archive_with({"eor/portal"}));
  EXPECT_EQ(qet_archive_path(dir.file("client")), dir.file("client.qet"));
  EXPECT_EQ(qet_archive_path(dir.file("client.dat")), dir.file("client.qet"));
  EXPECT_EQ(qet_archive_path(dir.file("gone.qet")),
            dir.file("gone.qet"));  // opening then says why not
  EXPECT_EQ(qet_archive_path(dir.file("ghost")), std::nullopt);
}

}  // namespace
}  // namespace quillmoor::content
