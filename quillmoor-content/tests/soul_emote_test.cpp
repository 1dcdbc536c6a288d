/*
 * Builds small pose tables in memory, decodes them and checks the catalog made from the result.
 * The usual path runs from a writer that turns tokens and poses into bytes, through the decoder,
 * to from_table, which takes over the decoded table. Single lookups are checked against literal
 * values. Row listings are instead compared with resolve() or with a catalog that did its own
 * sorting, so they prove agreement between two paths and lean on the literal checks for
 * correctness.
 */
#include "quillmoor_content/soul_emote.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/pose_table.h"

namespace quillmoor::content {
namespace {

using ::testing::ElementsAre;
using testing::must;

// Tokens go in out of key order so that sorting has work to do. The edge cases are a token whose
// pose has no row (lost), a pose that no token names (UNUSED) and a pose with an empty second text
// (BOW).
std::string sample_table() {
  dat::ChatPoseTableWriter table;
  table.add_token("wave", "WAVE");
  table.add_token("b", "BOW");
  table.add_token("ab", "BOW");
  table.add_token("a", "BOW");
  table.add_token("Zed", "WAVE");
  table.add_token("lost", "NOPOSE");
  table.add_pose("WAVE", "You wave.", "%s waves.");
  table.add_pose("BOW", "You bow.", "");
  table.add_pose("UNUSED", "You idle.", "%s idles.");
  return must(table.build());
}

// The catalog of a table's bytes, made the way the repository makes it.
dat::BinResult<SoulEmoteCatalog> catalog_of(const std::string& table) {
  auto decoded = dat::decode_chat_pose_table(
      quillmoor::testing::must(dat::ByteBuffer::copy_of(std::as_bytes(std::span(table)))));
  if (!decoded) return tl::make_unexpected(std::move(decoded.error()));
  return SoulEmoteCatalog::from_table(std::move(*decoded));
}

// Copies each key into its own string, so the result does not depend on the catalog staying alive.
std::vector<std::string> token_keys(const SoulEmoteCatalog& catalog) {
  std::vector<std::string> out;
  for (const auto& t : catalog.tokens()) out.emplace_back(t.token);
  return out;
}

TEST(SoulEmoteCatalog, SortsKeysByUnsignedBytes) {
  auto catalog = catalog_of(sample_table());
  ASSERT_TRUE(catalog) << catalog.error().message();
  // Upper case comes first because Z is 0x5A and a is 0x61, and a key sorts before any longer key
  // it begins, as a does before ab.
  EXPECT_THAT(token_keys(*catalog), ElementsAre("Zed", "a", "ab", "b", "lost", "wave"));
  ASSERT_EQ(catalog->poses().size(), 3u);
  EXPECT_EQ(catalog->poses()[0].pose, "BOW");
  EXPECT_EQ(catalog->poses()[2].pose, "WAVE");
}

TEST(SoulEmoteCatalog, ResolvesExactTokensOnly) {
  auto catalog = catalog_of(sample_table());
  ASSERT_TRUE(catalog) << catalog.error().message();

  auto wave = catalog->resolve("wave");
  ASSERT_TRUE(wave);
  EXPECT_EQ(wave->token, "wave");
  EXPECT_EQ(wave->pose, "WAVE");
  EXPECT_EQ(wave->my_emote, "You wave.");
  EXPECT_EQ(wave->other_emote, "%s waves.");

  auto bow = catalog->resolve("a");
  ASSERT_TRUE(bow);
  // Comparing with an optional that holds an empty string also fails on an absent value, so the
  // two cases stay distinct.
  EXPECT_EQ(bow->other_emote, std::optional<std::string_view>(""));  // present but empty

  auto lost = catalog->resolve("lost");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->pose, "NOPOSE");
  EXPECT_FALSE(lost->my_emote);
  EXPECT_FALSE(lost->other_emote);

  // Covers a change of case, a space on either side, the empty string and a pose name that is not
  // a token.
  for (const char* absent : {"Wave", " wave", "wave ", "", "UNUSED"})
    EXPECT_FALSE(catalog->resolve(absent)) << absent;
}

TEST(SoulEmoteCatalog, NonAsciiKeysSortAfterAscii) {
  dat::ChatPoseTableWriter table;
  // The accented key starts with 0xC3, which is negative as a signed char and would then sort
  // before A. It is added first, so insertion order cannot pass for key order.
  for (std::string_view t : {"\xc3\xa9", "z", "\x7f", "A"})
    table.add_token(dat::encode_client_text(t), "P");
  auto catalog = catalog_of(must(table.build()));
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
  std::vector<std::string> texts;
  // Zero padding makes key order equal index order: t002 sorts before t010, while t2 would sort
  // after t10.
  for (int i = 0; i < 70; ++i) texts.push_back(fmt::format("t{:03}", i));
  std::vector<testing::TokenRow> tokens;
  for (int i = 0; i < 70; ++i)
    tokens.push_back({texts[i], i % 4 == 0 ? "NOPOSE" : i % 2 ? "A" : "B"});
  const SoulEmoteCatalog catalog = SoulEmoteCatalog::from_table(
      testing::pose_table(tokens, {{"A", "a-me", "a-other"}, {"B", "b-me", "b-other"}},
                          SoulEmoteCatalog::kTableOptions));
  // With 70 rows and a limit of 40, these starts give 40, 40, 1, 0 and 0 rows, so a start at or
  // past the end must visit nothing.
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
  // The visitor returns true for rows 1 and 2 and false for row 3, so a fourth call would raise
  // the count above 3.
  catalog.for_each_row(0, 70, [&](const SoulEmoteResolution&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);
}

// The listing's first rows ordered during the decode, selected or sorted, give the rows the
// catalog's own sort gives, for the rows asked for and for any beyond them. The keys tie on their
// first 8 bytes, are prefixes of each other and have bytes above 0x7F.
TEST(SoulEmoteCatalog, RowsOrderedDuringTheDecodeAreTheSortedRows) {
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    texts.push_back(i % 3 == 0   ? fmt::format("sameprefix{}", (i * 37) % 300)
                    : i % 3 == 1 ? std::string(static_cast<std::size_t>(i % 11 + 1), 'k')
                                 : fmt::format("\xC3\xA9{}", i * 7919 % 1000));
  }
  std::sort(texts.begin(), texts.end());
  // unique drops only adjacent duplicates, hence the sort before it. The runs of k repeat and
  // shrink to 11 lengths, leaving 100 + 11 + 100 = 211 texts.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::reverse(texts.begin(), texts.end());  // table order unlike key order
  dat::ChatPoseTableWriter writer;
  for (std::size_t i = 0; i < texts.size(); ++i) writer.add_token(texts[i], i % 2 ? "A" : "B");
  writer.add_pose("A", "a-me", "a-other");
  const std::string table = must(writer.build());

  const auto all_rows = [](const SoulEmoteCatalog& catalog, std::size_t count) {
    std::vector<std::string> rows;
    catalog.for_each_row(0, count, [&](const SoulEmoteResolution& row) {
      rows.push_back(describe(row));
      return true;
    });
    return rows;
  };
  const auto reference = must(catalog_of(table));
  const std::size_t n = reference.token_count();
  // For 211 tokens the counts are 1, 7, 25, 26, 210, 211, 216 and SIZE_MAX, which covers both
  // sides of an eighth of the table and requests beyond its end.
  for (const std::size_t rows :
       {std::size_t{1}, std::size_t{7}, n / 8 - 1, n / 8, n - 1, n, n + 5, SIZE_MAX}) {
    auto bytes = must(dat::ByteBuffer::copy_of(std::as_bytes(std::span(table))));
    dat::FillProgress progress;
    progress.begin(bytes.span());
    progress.end(true);
    SoulEmoteCatalog::EarlyOrder early;
    // The callback orders the tokens inside the decode, and what it returns must reach from_table
    // together with that same table.
    auto decoded = dat::decode_chat_pose_table(
        bytes, progress, SoulEmoteCatalog::kTableOptions,
        [&](dat::ChatPoseTokens& tokens) { early = SoulEmoteCatalog::sort_tokens(tokens, rows); });
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(early.rows, std::min(rows, n));
    const SoulEmoteCatalog catalog = SoulEmoteCatalog::from_table(std::move(*decoded), early);
    const std::size_t asked = std::min(rows, n);
    // The rows ordered early are read first, and only then the whole list, so the second check
    // also covers rows left unordered by the decode.
    EXPECT_EQ(all_rows(catalog, asked), all_rows(reference, asked)) << rows << " rows";
    EXPECT_EQ(all_rows(catalog, n), all_rows(reference, n)) << rows << " rows, then all";
  }
}

}  // namespace
}  // namespace quillmoor::content
