// Which table a mount's winner hides, and how much of it, over folders of two or three archives.
#include "hidden_table.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/temp_dir.h"

namespace {

using quillmoor::dat::ChatPoseTableWriter;
using quillmoor::dat::QetWriter;
using quillmoor::testing::must;

struct Archive {
  std::string name;
  std::vector<std::string> tokens;  // each token's pose is Wave
  bool fallback = false;
};

std::optional<qetpack::HiddenRows> hidden_in(const std::vector<Archive>& archives) {
  const quillmoor::testing::TempDir dir;
  for (const Archive& a : archives) {
    ChatPoseTableWriter table;
    table.set_id(0x0E000007).add_pose("Wave", "You wave.", "%n waves.");
    for (const std::string& token : a.tokens) table.add_token(token, "Wave");
    quillmoor::testing::spit(
        dir.path() + "/" + a.name,
        must(QetWriter()
                 .add("eor/portal", 0x0E000007, must(table.build()), {.fallback = a.fallback})
                 .build()));
  }
  auto repository = must(quillmoor::content::ContentRepository::from_qet_dir(dir.path()));
  auto hidden = qetpack::hidden_rows(repository);
  if (hidden) {  // the folder goes with the test: keep the names only
    hidden->winner = hidden->winner.substr(hidden->winner.rfind('/') + 1);
    hidden->hidden = hidden->hidden.substr(hidden->hidden.rfind('/') + 1);
  }
  return hidden;
}

TEST(HiddenRows, TheWinnerAgainstTheTableThatWouldWinWithoutIt) {
  struct Case {
    const char* what;
    std::vector<Archive> archives;
    std::optional<std::vector<std::string>> names;  // winner, hidden
    std::uint64_t hidden_tokens = 0, tokens = 0;
  };
  const Case cases[] = {
      {"a patch of one changed row",
       {{"a.qet", {"hi"}}, {"b.qet", {"hi", "wave", "bow"}}},
       std::vector<std::string>{"a.qet", "b.qet"},
       2,
       3},
      {"a whole table",
       {{"a.qet", {"hi", "wave", "bow", "new"}}, {"b.qet", {"hi", "wave", "bow"}}},
       std::nullopt},
      // The regular entry wins over an earlier fallback one, and hides it.
      {"a fallback first",
       {{"a.qet", {"hi", "wave"}, true}, {"b.qet", {"hi"}}},
       std::vector<std::string>{"b.qet", "a.qet"},
       1,
       2},
      // Without it, the next regular entry would win, not the fallback before it.
      {"three archives",
       {{"a.qet", {"x"}, true}, {"b.qet", {"hi"}}, {"c.qet", {"hi", "wave"}}},
       std::vector<std::string>{"b.qet", "c.qet"},
       1,
       2},
      // A repeated token counts once.
      {"repeated tokens",
       {{"a.qet", {"hi"}}, {"b.qet", {"wave", "wave"}}},
       std::vector<std::string>{"a.qet", "b.qet"},
       1,
       1},
      {"one table", {{"a.qet", {"hi"}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto hidden = hidden_in(c.archives);
    ASSERT_EQ(hidden.has_value(), c.names.has_value()) << c.what;
    if (!hidden) continue;
    EXPECT_EQ((std::vector<std::string>{hidden->winner, hidden->hidden}), *c.names) << c.what;
    EXPECT_EQ(hidden->hidden_tokens, c.hidden_tokens) << c.what;
    EXPECT_EQ(hidden->tokens, c.tokens) << c.what;
  }
}

// The commands the warning suggests can be pasted back into a shell whatever the folder is named.
TEST(HiddenRows, TheSuggestedCommandsQuoteWhatTheShellWouldSplit) {
  const struct {
    const char* hidden;
    const char* shown;
  } cases[] = {
      {"content/base.qet", "content/base.qet"},
      {"my content/base.qet", "\"my content/base.qet\""},
      {"a$b`c\"d.qet", "\"a\\$b\\`c\\\"d.qet\""},
  };
  for (const auto& c : cases) {
    const std::string message =
        qetpack::hidden_rows_message({"content/patch.qet", c.hidden, 58, 62, 0, 0});
    EXPECT_NE(message.find(std::string("'qetpack decode-table ") + c.shown + "'"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(std::string("encode-table -o TABLE ") + c.shown + " PATCH.tsv"),
              std::string::npos)
        << message;
  }
}

}  // namespace
