/*
 * Checks which tokens of an encoded pose table name a pose the table lacks, and how such findings
 * are reported. The table tests write their input as text, encode it with PoseTableSourceBuilder
 * and encode_pose_table, and hand the bytes to missing_poses_in_table. Its result is flattened by
 * described(), so one string comparison covers tokens, poses, hints and their order. The last test
 * needs no table: it builds MissingPose values by hand for missing_pose_lines and
 * missing_pose_json.
 */
#include "missing_poses.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/pose_table_source.h"
#include "quillmoor_testing/must.h"

namespace qetpack {
namespace {

// The table encode-table makes of `text`.
quillmoor::dat::ByteBuffer table_of(std::string_view text) {
  PoseTableSourceBuilder builder;
  auto added = builder.add_file("t.tsv", text);
  EXPECT_TRUE(added) << added.error();
  auto table = encode_pose_table(builder.source());
  EXPECT_TRUE(table) << table.error();
  // A failed encode is already recorded above; going on with empty bytes avoids the throw that
  // value() would give on an error.
  const std::string bytes = table.value_or("");
  return quillmoor::testing::must(
      quillmoor::dat::ByteBuffer::copy_of(std::as_bytes(std::span(bytes.data(), bytes.size()))));
}

// Writes each entry as token>pose?hint; and leaves out the ?hint part when no pose was near
// enough, as in "mute>;".
std::string described(const std::vector<MissingPose>& missing) {
  std::string out;
  for (const MissingPose& m : missing)
    out += m.token + ">" + m.pose + (m.nearest ? "?" + *m.nearest : "") + ";";
  return out;
}

// A pose is missing exactly when mimecat would find no emotes for the token: keys compare as the
// client decodes them, and a repeated key counts with its last entry.
TEST(MissingPoses, AsMimecatResolvesTheToken) {
  struct Case {
    const char* name;
    std::string tokens;
    std::string found;
  } const cases[] = {
      {"typo", "hi\tWvae\nwave\tWave\n", "hi>Wvae?Wave;"},
      {"no pose near", "moonwalk\tMoonwalk\n", "moonwalk>Moonwalk;"},
      {"empty pose", "mute\t\n", "mute>;"},
      {"other encoding, same text", "sip\t\\{windows-1252}Caf\\xE9\n", ""},
      {"another case is another pose", "hi\twave\n", "hi>wave?Wave;"},
      {"repeat names a known pose last", "hi\tWvae\n\\{dup}hi\tWave\n", ""},
      {"repeat names a missing pose last", "hi\tWave\n\\{dup}hi\tWvae\n", "hi>Wvae?Wave;"},
      {"token order", "zz\tNone\naa\tNada\n", "aa>Nada;zz>None;"},
  };
  for (const Case& c : cases) {
    const std::string text = "[tokens]\n" + c.tokens + "[poses]\nWave\ta\tb\nCafé\tc\td\n";
    auto missing = missing_poses_in_table(table_of(text));
    ASSERT_TRUE(missing) << c.name << ": " << missing.error().message();
    EXPECT_EQ(described(*missing), c.found) << c.name;
  }
  // Three zero bytes are no table: the result must be an error, not an empty list that would read
  // as nothing missing.
  EXPECT_FALSE(missing_poses_in_table(
      quillmoor::testing::must(quillmoor::dat::ByteBuffer::copy_of(std::array<std::byte, 3>{}))));
}

// Of two poses equally near the one a token names, the hint is the first.
TEST(MissingPoses, TheFirstOfEquallyNearPosesIsTheHint) {
  // Dropping a letter turns Nodd into Nod and changing one turns it into Node, so both are one
  // edit away and only table order decides.
  auto missing =
      missing_poses_in_table(table_of("[tokens]\nhi\tNodd\n[poses]\nNod\ta\tb\nNode\tc\td\n"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(described(*missing), "hi>Nodd?Nod;");
}

TEST(MissingPoses, LinesPastTheLimitAreCounted) {
  const std::vector<MissingPose> one = {{"hi", "Wvae\t", "Wave"}};
  EXPECT_EQ(missing_pose_lines(one, "warning: "),
            "warning: token \"hi\" names pose \"Wvae\\t\", which the table lacks; did you mean "
            "\"Wave\"?\n");
  // With extra 0 there is no summary line; 1 and 2 each add a single line, in the singular and the
  // plural.
  for (const std::size_t extra : {0, 1, 2}) {
    const std::vector<MissingPose> many(kMissingPoseLines + extra, MissingPose{"t", "p", {}});
    const std::string lines = missing_pose_lines(many, "> ");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), kMissingPoseLines + (extra != 0));
    const char* last = extra == 0   ? "> token \"t\" names pose \"p\", which the table lacks\n"
                       : extra == 1 ? "> 1 more token names a pose that the table lacks\n"
                                    : "> 2 more tokens name a pose that the table lacks\n";
    EXPECT_TRUE(lines.ends_with(last)) << lines;
  }
  EXPECT_EQ(missing_pose_json(one[0]).dump(),
            R"({"token":"hi","pose":"Wvae\t","did_you_mean":"Wave"})");
}

}  // namespace
}  // namespace qetpack
