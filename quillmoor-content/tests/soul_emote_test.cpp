#include "quillmoor_content/soul_emote.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillmoor_content/repository.h"
#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/qet_archive_builder.h"
#include "quillmoor_testing/temp_dir.h"

namespace quillmoor::content {
namespace {

using testing::must;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kPortal = "eor/portal";
constexpr std::uint32_t kTableId = 0x0E000007;
constexpr std::string_view kOuter = "failed to load chat pose table for soul emote catalog";

std::string sample_table() {
  dat::ChatPoseTableWriter table;
  table.add_pose("wave", "WAVE");
  table.add_pose("b", "BOW");
  table.add_pose("ab", "BOW");
  table.add_pose("a", "BOW");
  table.add_pose("Zed", "WAVE");
  table.add_pose("lost", "NOPOSE");
  table.add_emote("WAVE", "You wave.", "%s waves.");
  table.add_emote("BOW", "You bow.", "");
  table.add_emote("UNUSED", "You idle.", "%s idles.");
  return must(table.build());
}

tl::expected<SoulEmoteCatalog, ChainError> catalog_from(const TempDir& dir) {
  auto repo = ContentRepository::from_qet_dir(dir.path());
  EXPECT_TRUE(repo) << repo.error().message();
  return repo->read_soul_emote_catalog();
}

std::vector<std::string> token_keys(const SoulEmoteCatalog& catalog) {
  std::vector<std::string> out;
  for (const auto& t : catalog.tokens()) out.emplace_back(t.token);
  return out;
}

TEST(SoulEmoteCatalog, SortsKeysByUnsignedBytes) {
  TempDir dir;
  must(dat::QetWriter().add(kPortal, kTableId, sample_table(), {.compress = true}).write_file(dir.file("a.qet")));
  auto catalog = catalog_from(dir);
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_THAT(token_keys(*catalog), ElementsAre("Zed", "a", "ab", "b", "lost", "wave"));
  ASSERT_EQ(catalog->poses().size(), 3u);
  EXPECT_EQ(catalog->poses()[0].pose, "BOW");
  EXPECT_EQ(catalog->poses()[2].pose, "WAVE");
}

TEST(SoulEmoteCatalog, ResolvesExactTokensOnly) {
  TempDir dir;
  must(dat::QetWriter().add(kPortal, kTableId, sample_table()).write_file(dir.file("a.qet")));
  auto catalog = catalog_from(dir);
  ASSERT_TRUE(catalog) << catalog.error().message();

  auto wave = catalog->resolve("wave");
  ASSERT_TRUE(wave);
  EXPECT_EQ(wave->token, "wave");
  EXPECT_EQ(wave->pose, "WAVE");
  EXPECT_EQ(wave->my_emote, "You wave.");
  EXPECT_EQ(wave->other_emote, "%s waves.");

  auto bow = catalog->resolve("a");
  ASSERT_TRUE(bow);
  EXPECT_EQ(bow->other_emote, std::optional<std::string_view>(""));  // present but empty

  auto lost = catalog->resolve("lost");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->pose, "NOPOSE");
  EXPECT_FALSE(lost->my_emote);
  EXPECT_FALSE(lost->other_emote);

  for (const char* absent : {"Wave", " wave", "wave ", "", "UNUSED"}) EXPECT_FALSE(catalog->resolve(absent)) << absent;
}

TEST(SoulEmoteCatalog, NonAsciiKeysSortAfterAscii) {
  dat::ChatPoseTableWriter table;
  for (std::string_view t : {"\xc3\xa9", "z", "\x7f", "A"}) table.add_pose(dat::encode_client_text(t), "P");
  TempDir dir;
  must(dat::QetWriter().add(kPortal, kTableId, must(table.build())).write_file(dir.file("a.qet")));
  auto catalog = catalog_from(dir);
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_THAT(token_keys(*catalog), ElementsAre("A", "z", "\x7f", "\xc3\xa9"));
}

std::string describe(const SoulEmoteResolution& r) {
  return fmt::format("{}|{}|{}|{}", r.token, r.pose, r.my_emote.value_or("<none>"),
                     r.other_emote.value_or("<none>"));
}

// The listing rows are resolve() of each token in key order, across lookup batches and from any
// first row, and stop when the visitor says so.
TEST(SoulEmoteCatalog, RowsAreResolutionsInKeyOrder) {
  std::vector<std::string> texts;  // the catalog views these
  for (int i = 0; i < 70; ++i) texts.push_back(fmt::format("t{:03}", i));
  std::vector<SoulEmoteToken> tokens;
  for (int i = 0; i < 70; ++i) tokens.push_back({texts[i], i % 4 == 0 ? "NOPOSE" : i % 2 ? "A" : "B"});
  const SoulEmoteCatalog catalog(std::move(tokens), {{"A", "a-me", "a-other"}, {"B", "b-me", "b-other"}},
                                 nullptr);
  for (const std::size_t first : {0, 5, 69, 70, 100}) {
    std::vector<std::string> rows;
    catalog.for_each_row(first, 40, [&](const SoulEmoteResolution& row) {
      rows.push_back(describe(row));
      return true;
    });
    std::vector<std::string> expected;
    for (std::size_t i = first; i < std::min<std::size_t>(first + 40, 70); ++i) {
      expected.push_back(describe(*catalog.resolve(catalog.tokens()[i].token)));
    }
    EXPECT_EQ(rows, expected) << "first " << first;
  }
  int seen = 0;
  catalog.for_each_row(0, 70, [&](const SoulEmoteResolution&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);
}

TEST(ReadSoulEmoteCatalog, RegularEntryBeatsEarlierFallback) {
  dat::ChatPoseTableWriter other;
  other.add_pose("wave", "FROM_B");
  TempDir dir;
  // a.qet sorts first, but holds only a fallback copy.
  must(dat::QetWriter().add(kPortal, kTableId, sample_table(), {.fallback = true}).write_file(dir.file("a.qet")));
  must(dat::QetWriter().add(kPortal, kTableId, must(other.build())).write_file(dir.file("b.qet")));
  auto catalog = catalog_from(dir);
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_EQ(catalog->resolve("wave")->pose, "FROM_B");
}

TEST(ReadSoulEmoteCatalog, TrailingBytesAfterTheTableAreIgnored) {
  TempDir dir;
  must(dat::QetWriter().add(kPortal, kTableId, sample_table() + "trailing junk").write_file(dir.file("a.qet")));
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
  std::string empty_table(12, '\0');
  const Case cases[] = {
      {"missing key",
       dat::QetWriter().add(kPortal, kTableId + 1, empty_table).build(),
       std::string(kOuter),
       {"Missing asset eor/portal:0x0E000007 (chat pose table) while reading client data from {dir}."}},
      {"cut table",
       dat::QetWriter().add(kPortal, kTableId, "abc").build(),
       std::string(kOuter),
       {"failed to parse chat pose table", "<binread>"}},
      {"size mismatch",
       [] {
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
    ASSERT_EQ(catalog.error().causes().size(), c.causes_after_outer.size()) << c.name;
    for (std::size_t i = 0; i < c.causes_after_outer.size(); ++i) {
      std::string expected = c.causes_after_outer[i];
      if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir.path());
      if (expected == "<binread>") {
        EXPECT_THAT(catalog.error().causes()[i], ::testing::HasSubstr("While parsing field 'id' in ChatPoseTable"));
        EXPECT_THAT(catalog.error().causes()[i], ::testing::HasSubstr("failed to fill whole buffer"));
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
  b.set_entry_offset(0, index_end);
  dir.write("a.qet", b.bytes());
  auto repo = ContentRepository::from_qet_dir(dir.path());
  ASSERT_TRUE(repo);
  // Shrink the file under the open reader: the entry read then runs out of data.
  ASSERT_EQ(::truncate(dir.file("a.qet").c_str(), static_cast<off_t>(index_end + 4)), 0);
  auto catalog = repo->read_soul_emote_catalog();
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().message(), kOuter);
  EXPECT_THAT(catalog.error().causes(),
              ElementsAre("IO error: failed to fill whole buffer", "failed to fill whole buffer"));
}

TEST(ReadSoulEmoteCatalog, EmptyRepositoryNamesItsOrigin) {
  TempDir dir;
  auto catalog = catalog_from(dir);
  ASSERT_FALSE(catalog);
  EXPECT_THAT(catalog.error().causes(),
              ElementsAre("Missing asset eor/portal:0x0E000007 (chat pose table) while reading client data from " +
                          dir.path() + "."));
}

}  // namespace
}  // namespace quillmoor::content
