/*
 * Checks the text of the catalog report, both the listing of all tokens and the details of a
 * single one. Tests build a catalog from rows in memory, and the fixture writes the report through
 * the buffered writer to an in-memory file, flushes and reads it back for an exact comparison. The
 * file and the writer live for one test, so a test that reports more than once must empty the file
 * in between. The last test works out its expected listing independently, from ordered maps.
 */
#include "report.h"

#include <unistd.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillmoor_testing/memfd.h"
#include "quillmoor_testing/pose_table.h"

namespace mimecat {
namespace {

using quillmoor::content::SoulEmoteCatalog;
using quillmoor::testing::PoseRow;
using quillmoor::testing::TokenRow;

SoulEmoteCatalog make_catalog(const std::vector<TokenRow>& tokens,
                              const std::vector<PoseRow>& poses) {
  return SoulEmoteCatalog::from_table(
      quillmoor::testing::pose_table(tokens, poses, SoulEmoteCatalog::kTableOptions));
}

// Built on first use and shared by the tests, which only read it. SHRUG has an empty other_emote
// while NOPOSE has no pose row at all, so an empty text and <missing> can be told apart.
const SoulEmoteCatalog& sample_catalog() {
  static const SoulEmoteCatalog catalog =
      make_catalog({{"B", "BOW"}, {"a", "SHRUG"}, {"ab", "BOW"}, {"b", "NOPOSE"}, {"wave", "WAVE"}},
                   {{"BOW", "You bow.", "%s bows."},
                    {"SHRUG", "You shrug.", ""},
                    {"WAVE", "You wave.", "%s waves."}});
  return catalog;
}

// Output lands in an in-memory file that the test reads back after flush().
class ReportOutput : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running with a bad descriptor.
  void SetUp() override { ASSERT_GE(file_.get(), 0); }

  // Seeking to the end yields the size and leaves the offset there; pread() does not move it, so a
  // later write would append.
  std::string written() {
    std::string text(static_cast<std::size_t>(::lseek(file_.get(), 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(file_.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return text;
  }

  // The flush must come before the read, as the writer may still hold the text in its buffer.
  // Returns the whole file, including what earlier calls in the same test wrote.
  std::string report(std::optional<std::string_view> token, std::uint64_t limit,
                     const SoulEmoteCatalog& catalog = sample_catalog()) {
    auto result = write_catalog_report(catalog, token, limit, out_);
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_TRUE(out_.flush());
    return written();
  }

  // Must stay above out_: members are initialized in declaration order, and the writer takes its
  // descriptor from here.
  quillmoor::dat::FileDescriptor file_ = quillmoor::testing::memfd_with("");
  OutputWriter out_{file_.get()};
};

struct ListingCase {
  const char* name;
  std::uint64_t limit;
  std::string_view expected;
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

// Adds only the parameter interface, because ReportOutput already brings testing::Test;
// TestWithParam would bring it a second time.
class CatalogListing : public ReportOutput, public testing::WithParamInterface<ListingCase> {};

TEST_P(CatalogListing, PrintsRowsUpToLimit) {
  EXPECT_EQ(report(std::nullopt, GetParam().limit), GetParam().expected);
}

// The limits lie around the catalog's 5 tokens: 4 leaves 5 - 4 = 1 row out and says so, 5 leaves
// none and prints no such line. With UINT64_MAX, adding anything to the limit would wrap round.
const ListingCase kListingCases[] = {
    {"LimitZero", 0,
     "loaded 5 soul emote tokens and 3 poses\n"
     "... truncated 5 additional tokens; rerun with --limit to see more\n"},
    {"OneLessThanTokens", 4,
     "loaded 5 soul emote tokens and 3 poses\n"
     "B => BOW => %s bows.\n"
     "a => SHRUG => \n"
     "ab => BOW => %s bows.\n"
     "b => NOPOSE => <missing>\n"
     "... truncated 1 additional tokens; rerun with --limit to see more\n"},
    {"ExactlyTokens", 5,
     "loaded 5 soul emote tokens and 3 poses\n"
     "B => BOW => %s bows.\n"
     "a => SHRUG => \n"
     "ab => BOW => %s bows.\n"
     "b => NOPOSE => <missing>\n"
     "wave => WAVE => %s waves.\n"},
    {"LargestLimit", UINT64_MAX,
     "loaded 5 soul emote tokens and 3 poses\n"
     "B => BOW => %s bows.\n"
     "a => SHRUG => \n"
     "ab => BOW => %s bows.\n"
     "b => NOPOSE => <missing>\n"
     "wave => WAVE => %s waves.\n"},
};
INSTANTIATE_TEST_SUITE_P(All, CatalogListing, testing::ValuesIn(kListingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportOutput, EmptyCatalogPrintsHeaderOnly) {
  // Limit 0 cuts nothing off here, so the truncation line is absent, unlike in LimitZero.
  EXPECT_EQ(report(std::nullopt, 0, make_catalog({}, {})),
            "loaded 0 soul emote tokens and 0 poses\n");
}

TEST_F(ReportOutput, TokenModeIgnoresLimit) {
  EXPECT_EQ(report("a", 0), "token: a\npose: SHRUG\nmy_emote: You shrug.\nother_emote: \n");
}

TEST_F(ReportOutput, TokenWithoutPoseShowsMissingEmotes) {
  EXPECT_EQ(report("b", 50),
            "token: b\npose: NOPOSE\nmy_emote: <missing>\nother_emote: <missing>\n");
}

TEST_F(ReportOutput, UnknownTokenIsErrorWithoutOutput) {
  // Lookup is exact: another case, a leading space and an empty token all fail.
  for (std::string_view token : {"WAVE", " wave", ""}) {
    auto result = write_catalog_report(sample_catalog(), token, 50, out_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "unknown soul emote token: " + std::string(token));
    EXPECT_TRUE(result.error().causes().empty());
  }
  // Flushing first shows that the failed calls left nothing in the buffer either.
  ASSERT_TRUE(out_.flush());
  EXPECT_EQ(written(), "");
}

// Keys that agree on their first 8 bytes or more are ordered by the bytes after them, and a listing
// longer than one batch keeps every row in its place.
// Long enough that, given two cores, the rows are made on two threads.
TEST_F(ReportOutput, KeysSharingLongPrefixesOverSeveralBatches) {
  constexpr int kTokens = 6000;
  std::deque<std::string> texts;  // owns what the catalog's views point at; never moves them
  std::vector<TokenRow> tokens;
  std::vector<PoseRow> poses;
  std::map<std::string, std::string>
      pose_of;  // the expected order: std::string compares unsigned bytes
  std::map<std::string, std::string> other_of;
  const auto keep = [&](std::string text) -> std::string_view {
    return texts.emplace_back(std::move(text));
  };
  for (int i = 0; i < kTokens; ++i) {
    // 7919 shares no factor with 6000, so n takes each value from 0 to 5999 once, in the order 0,
    // 1919, 3838 and so on.
    const int n = i * 7919 % kTokens;  // insertion order unrelated to key order
    // All keys start with the 8 bytes "emote_pr": 10 gives "emote_pr10", 7 gives "emote_prefix_7",
    // and 15 gives "emote_pre" and a two-byte UTF-8 letter before its digits. Those bytes are
    // above 0x7F, so comparing them as signed would sort them before the digits.
    std::string token = n % 5 == 0 ? "emote_pr" + std::string(n % 2, 'e') : "emote_prefix_";
    token +=
        n % 3 == 0 ? "\xC3\xA9" + std::to_string(n) : std::to_string(n);  // unpadded: "10" < "9"
    const std::string pose = "pose_with_a_shared_prefix_" + std::to_string(n % 250);
    if (!pose_of.emplace(token, pose).second) continue;
    tokens.push_back({keep(token), keep(pose)});
  }
  for (int p = 0; p < 250; ++p) {
    // Drops 36 of the 250 poses, so 214 have emotes.
    if (p % 7 == 0) continue;  // tokens of these poses show <missing>
    const std::string pose = "pose_with_a_shared_prefix_" + std::to_string(p);
    const std::string other = "%s does thing " + std::to_string(p);
    other_of.emplace(pose, other);
    poses.push_back({keep(pose), keep("You do thing " + std::to_string(p)), keep(other)});
  }
  ASSERT_GT(pose_of.size(), 512u);  // more than two batches of the listing
  const SoulEmoteCatalog catalog = make_catalog(tokens, poses);

  for (const std::uint64_t limit :
       {std::uint64_t{UINT64_MAX}, std::uint64_t{300}, std::uint64_t{4999}}) {
    std::string expected =
        fmt::format("loaded {} soul emote tokens and {} poses\n", pose_of.size(), other_of.size());
    std::uint64_t row = 0;
    for (const auto& [token, pose] : pose_of) {
      // Tested before the row is added: limit 300 lets rows 0 to 299 through, and the line below
      // then reports 6000 - 300 = 5700.
      if (row++ == limit) break;
      const auto other = other_of.find(pose);
      expected += token + " => " + pose + " => " +
                  (other == other_of.end() ? "<missing>" : other->second) + "\n";
    }
    if (pose_of.size() > limit) {
      expected +=
          fmt::format("... truncated {} additional tokens; rerun with --limit to see more\n",
                      pose_of.size() - limit);
    }
    // Clears the previous limit's report. Both steps are needed: without the seek, the next write
    // would start at the old offset and leave a gap of zero bytes before it.
    ASSERT_EQ(::ftruncate(file_.get(), 0), 0);
    ASSERT_EQ(::lseek(file_.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(report(std::nullopt, limit, catalog), expected) << "limit " << limit;
  }
}

}  // namespace
}  // namespace mimecat
