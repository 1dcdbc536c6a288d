// diff, run as the binary: the differences between two catalogs, as lines and as one document.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "content_fixture.h"
#include "qetpack_fixture.h"
#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/must.h"

namespace {

using qetpack::testing::kTableId;
using qetpack::testing::RunResult;
using qetpack::testing::spit;
using quillmoor::dat::ChatPoseTableWriter;
using quillmoor::dat::QetWriter;
using quillmoor::testing::must;

// Compares pairs of catalogs through the binary and checks the whole output as lines and as JSON,
// along with the exit status. Status 0 means equal catalogs, 1 means differences and 2 means that
// a catalog could not be loaded, in which case standard output stays empty. Two tests use the
// sample archives, and the last one builds its own pair.
class Diff : public qetpack::testing::ContentTest {};

TEST_F(Diff, DiffListsWhatChangedBetweenTwoCatalogs) {
  // Tokens come before poses, each group in name order. Quotes and the tab inside a text are
  // escaped, so that one difference stays on one line.
  const std::string forward =
      "~ token \"curtsy\": \"Bow\" -> \"Curtsy\"\n"
      "- token \"ghost\": \"Nowhere\"\n"
      "+ token \"hi\": \"Wave\"\n"
      "~ pose \"Bow\": \"You bow.\", \"%n bows.\" -> \"You bow.\", \"%n bows \\\"low\\\"\\tand long.\"\n"
      "+ pose \"Curtsy\": \"You curtsy.\", \"%n curtsies.\"\n"
      "- pose \"Quiet\": \"You think.\", \"\"\n";
  const RunResult result = run({"diff", "content/base.qet", "content/patch.qet"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, forward);

  // Swapping the sides turns + into - and back and reverses each ~ line, while the order of the
  // lines stays. The paths also leave out .qet here.
  const RunResult backward = run({"diff", "content/patch", "content/base"});
  EXPECT_EQ(backward.status, 1);
  EXPECT_EQ(
      backward.out,
      "~ token \"curtsy\": \"Curtsy\" -> \"Bow\"\n"
      "+ token \"ghost\": \"Nowhere\"\n"
      "- token \"hi\": \"Wave\"\n"
      "~ pose \"Bow\": \"You bow.\", \"%n bows \\\"low\\\"\\tand long.\" -> \"You bow.\", \"%n bows.\"\n"
      "- pose \"Curtsy\": \"You curtsy.\", \"%n curtsies.\"\n"
      "+ pose \"Quiet\": \"You think.\", \"\"\n");

  // The folder resolves to the patch, as it does for mimecat.
  const RunResult same = run({"diff", "content", "content/patch.qet"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "");

  // lore.qet opens as an archive but holds no chat pose table, and status 2 keeps that apart from
  // a real difference.
  const RunResult trouble = run({"diff", "content", "content/lore.qet"});
  EXPECT_EQ(trouble.status, 2);
  EXPECT_EQ(trouble.out, "");
  EXPECT_EQ(
      trouble.err,
      "Error: failed to load chat pose table for soul emote catalog\n\nCaused by:\n    Missing asset "
      "eor/portal:0x0E000007 (chat pose table) while reading client data from content/lore.qet.\n");
}

TEST_F(Diff, DiffJsonGivesBothSidesOfEachDifference) {
  const RunResult result = run({"diff", "--json", "content/base.qet", "content/patch.qet"});
  EXPECT_EQ(result.status, 1) << result.err;
  // Both texts are parsed first, so spacing and key order do not count, though array order does. A
  // null marks the side that lacks the name, unlike the empty other_emote of Quiet.
  EXPECT_EQ(nlohmann::json::parse(result.out), nlohmann::json::parse(R"({"equal": false,
      "tokens": [{"token": "curtsy", "a": "Bow", "b": "Curtsy"},
                 {"token": "ghost", "a": "Nowhere", "b": null},
                 {"token": "hi", "a": null, "b": "Wave"}],
      "poses": [{"pose": "Bow", "a": {"my_emote": "You bow.", "other_emote": "%n bows."},
                 "b": {"my_emote": "You bow.", "other_emote": "%n bows \"low\"\tand long."}},
                {"pose": "Curtsy", "a": null,
                 "b": {"my_emote": "You curtsy.", "other_emote": "%n curtsies."}},
                {"pose": "Quiet", "a": {"my_emote": "You think.", "other_emote": ""}, "b": null}]})"));

  const RunResult same = run({"diff", "--json", "content", "content/patch.qet"});
  EXPECT_EQ(same.status, 0) << same.err;
  // Raw text is compared here: both arrays are present even when empty.
  EXPECT_EQ(same.out, "{\"equal\":true,\"tokens\":[\n],\"poses\":[\n]}\n");

  const RunResult trouble = run({"diff", "--json", "content", "content/lore.qet"});
  EXPECT_EQ(trouble.status, 2);
  EXPECT_EQ(trouble.out, "");
}

TEST_F(Diff, DiffSeesAChangeOfMyEmoteAlone) {
  // Only my_emote varies between the two archives, so a comparison that looked at other_emote
  // alone would call them equal.
  const auto archive = [](std::string_view my_emote) {
    return must(QetWriter()
                    .add("eor/portal", kTableId,
                         must(ChatPoseTableWriter()
                                  .set_id(kTableId)
                                  .add_token("wave", "Wave")
                                  .add_pose("Wave", my_emote, "%n waves.")
                                  .build()))
                    .build());
  };
  spit(path("a.qet"), archive("You wave."));
  spit(path("b.qet"), archive("You wave back."));
  const RunResult result = run({"diff", "a.qet", "b.qet"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.out,
            "~ pose \"Wave\": \"You wave.\", \"%n waves.\""
            " -> \"You wave back.\", \"%n waves.\"\n");
}

}  // namespace
