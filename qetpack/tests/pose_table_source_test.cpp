/*
 * Checks how text sources for a pose table are layered, encoded and refused. encode() feeds the
 * files in order to one PoseTableSourceBuilder and encodes the result; the tests then decode the
 * table with decode_raw_chat_pose_table, which shows the stored bytes, or compare the exact error
 * message. The final test uses the builder alone to bound the memory that blank lines cost.
 */
#include "formats/pose_table_source.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillmoor_dat/raw_chat_pose_table.h"
#include "quillmoor_testing/counters.h"

namespace qetpack {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;  // stored key and value, in order

// One source layer; `name` is what error messages put in front of the line number.
struct File {
  const char* name;
  std::string text;
};

// The order of `files` matters, as later ones patch earlier ones. The first file that fails ends
// the work with its error; errors of the encoding step come back the same way.
tl::expected<std::string, std::string> encode(const std::vector<File>& files) {
  PoseTableSourceBuilder builder;
  for (const File& f : files) {
    if (auto added = builder.add_file(f.name, f.text); !added)
      return tl::make_unexpected(added.error());
  }
  return encode_pose_table(builder.source());
}

// Gives keys and values as stored, not as decoded, so a mark in front of the text shows. A table
// that does not decode fails the test and gives an empty list.
Entries tokens_of(const std::string& table) {
  auto raw = quillmoor::dat::decode_raw_chat_pose_table(
      std::as_bytes(std::span(table.data(), table.size())));
  EXPECT_TRUE(raw) << raw.error().message();
  Entries out;
  if (raw) {
    for (const auto& e : raw->tokens) out.emplace_back(e.token.bytes, e.pose.bytes);
  }
  return out;
}

// Holds a repeated key on purpose: wave has entries A and B, and B, the last, is the one in use.
const std::string kBase = "[tokens]\nwave\tA\nbow\tBow\n\\{dup}wave\tB\n";

TEST(PoseTableSource, LayersKeepRepeatsAndReplaceTheEntryInUse) {
  struct Case {
    const char* name;
    std::vector<File> files;
    Entries tokens;
  };
  // A plain patch line takes over the last entry of its key in place, so C lands where B was and A
  // stays; a dup line goes to the end. Where keys match only once decoded, the patch's own bytes
  // are stored, here with the UTF-8 mark EF BB BF in front.
  const Case cases[] = {
      {"DupKeepsBoth", {{"base.tsv", kBase}}, {{"wave", "A"}, {"bow", "Bow"}, {"wave", "B"}}},
      {"PatchReplacesTheLastRepeat",
       {{"base.tsv", kBase}, {"patch.tsv", "[tokens]\nwave\tC\n"}},
       {{"wave", "A"}, {"bow", "Bow"}, {"wave", "C"}}},
      {"PatchDupAppends",
       {{"base.tsv", kBase}, {"patch.tsv", "[tokens]\n\\{dup}bow\tC\n"}},
       {{"wave", "A"}, {"bow", "Bow"}, {"wave", "B"}, {"bow", "C"}}},
      {"KeysCompareAsDecoded",
       {{"base.tsv", "[tokens]\n\\{windows-1252}caf\xC3\xA9\tA\n"},
        {"patch.tsv", "[tokens]\ncaf\xC3\xA9\tB\n"}},
       {{"\xEF\xBB\xBF"
         "caf\xC3\xA9",
         "B"}}},
      {"ByteOrderMarkBeforeTheText",
       {{"bom.tsv", "\xEF\xBB\xBF[tokens]\nwave\tA\n"}},
       {{"wave", "A"}}},
  };
  for (const Case& c : cases) {
    auto table = encode(c.files);
    ASSERT_TRUE(table) << c.name << ": " << table.error();
    EXPECT_EQ(tokens_of(*table), c.tokens) << c.name;
  }
}

TEST(PoseTableSource, HeaderLinesSetTheRawFields) {
  // Both files give an id and the later one wins; the fields the patch does not name keep base's
  // values. The words are given once in hexadecimal and once in decimal.
  auto table = encode({{"base.tsv",
                        "id\t7\ntokens-word\t0xBEEF\nposes-word\t65535\ntail\t0102\n"
                        "[poses]\nWave\tYou wave.\t\\{pad=01}x\n"},
                       {"patch.tsv", "id\t0x0E000007\n"}});
  ASSERT_TRUE(table) << table.error();
  auto raw = quillmoor::dat::decode_raw_chat_pose_table(
      std::as_bytes(std::span(table->data(), table->size())));
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->id, 0x0E000007u);
  EXPECT_EQ(raw->token_word, 0xBEEFu);
  EXPECT_EQ(raw->pose_word, 0xFFFFu);
  EXPECT_EQ(raw->tail, "\x01\x02");  // in place of the last string's padding
}

TEST(PoseTableSource, ErrorsNameTheFileAndLine) {
  // One byte more than a 16-bit length can hold. The case that cuts 3 off has 65533 + 2 = 65535
  // bytes of text, which would fit, but the 3-byte mark makes it 65538.
  const std::string kTooLong(65536, 'x');
  std::string many_tokens = "[tokens]\n";
  // The bound is inclusive, so this makes 65536 tokens, one too many. That limit concerns the
  // whole table, so its message names no line.
  for (int i = 0; i <= 65535; ++i) many_tokens += fmt::format("t{}\tP\n", i);
  const std::pair<std::string, std::string> cases[] = {
      {"[tokens]\nwave\tA\nwave\tB\n", "t.tsv:3: token 'wave' is already given on line 2"},
      {"[poses]\n\\{windows-1252}caf\xC3\xA9\ta\tb\ncaf\xC3\xA9\tc\td\n",
       "t.tsv:3: pose 'caf\xC3\xA9' is already given on line 2"},
      {"[tokens]\n\\{dup}wave\tA\n",
       "t.tsv:2: token 'wave' is marked dup but no earlier line gives it"},
      {"[tokens]\nwave\t\\{dup}A\n", "t.tsv:2: only the first field of a line may be marked dup"},
      {"[poses]\nWave\t\\{utf-8}\\u0041\tx\n",
       "t.tsv:2: \\u escapes belong to utf-16le and utf-16be fields"},
      {"tokens-word\t0x10000\n", "t.tsv:1: expected a 16-bit word such as 0x0000 or 65535"},
      {"poses-word\t-1\n", "t.tsv:1: expected a 16-bit word such as 0x0000 or 65535"},
      {"tail\t0\n", "t.tsv:1: tail: expected hexadecimal digits, two per byte"},
      {"tail\n", "t.tsv:1: expected 'id<TAB>ID' or a section header ([tokens] or [poses]) first"},
      {"# long\n[poses]\nWave\tok\t" + kTooLong + "\n",
       "t.tsv:3: text of 65536 bytes does not fit a 16-bit length once stored"},
      // The mark that non-ASCII text gets counts too.
      {"[tokens]\n" + kTooLong.substr(3) + "\xC3\xA9\tP\n",
       "t.tsv:2: text of 65538 bytes does not fit a 16-bit length once stored"},
      {many_tokens, "the table has 65536 tokens and 0 poses; each map holds 65535 at most"},
  };
  for (const auto& [text, message] : cases) {
    auto table = encode({{"t.tsv", text}});
    ASSERT_FALSE(table) << message;
    EXPECT_EQ(table.error(), message);
  }
}

// A text's size fixes its padding: 2, 1, 0 or 3 bytes after 4n, 4n+1, 4n+2 or 4n+3 stored bytes.
// pad= bytes past it would never reach the table.
TEST(PoseTableSource, PadFitsTheTextsPaddingOrFails) {
  struct Case {
    std::string field;
    bool fits;
    std::string result;  // the stored padding, or the error
  };
  // Length field, text and padding together fill a multiple of 4 bytes: abcd takes 2 + 4 and
  // leaves 2, x leaves 1, abc leaves 3 and ab none.
  const Case cases[] = {
      {"\\{pad=0102}abcd", true, "\x01\x02"},
      {"\\{pad=01}x", true, "\x01"},
      {"\\{pad=010203}abc", true, "\x01\x02\x03"},
      {"\\{pad=01}ab", false,
       "t.tsv:2: pad= gives 1 byte, but a text of 2 bytes once stored leaves room for 0 bytes of "
       "padding"},
      {"\\{pad=0100}x", false,
       "t.tsv:2: pad= gives 2 bytes, but a text of 1 byte once stored leaves room for 1 byte of "
       "padding"},
      // The mark in front of non-ASCII text counts.
      {"\\{pad=0102}\xC3\xA9", false,
       "t.tsv:2: pad= gives 2 bytes, but a text of 5 bytes once stored leaves room for 1 byte of "
       "padding"},
  };
  for (const Case& c : cases) {
    auto table = encode({{"t.tsv", "[tokens]\nwave\t" + c.field + "\n"}});
    if (!c.fits) {
      ASSERT_FALSE(table) << c.field;
      EXPECT_EQ(table.error(), c.result);
      continue;
    }
    ASSERT_TRUE(table) << c.field << ": " << table.error();
    auto raw = quillmoor::dat::decode_raw_chat_pose_table(
        std::as_bytes(std::span(table->data(), table->size())));
    ASSERT_TRUE(raw) << raw.error().message();
    // The field under test is the token's value, so its padding is found on the pose side of the
    // first entry.
    EXPECT_EQ(raw->tokens.at(0).pose.padding, c.result) << c.field;
  }
}

// The key maps are sized by the keys a map can count, not by lines: blank lines cost no memory.
TEST(PoseTableSource, BlankLinesDoNotSizeTheKeyMaps) {
  using quillmoor::testing::LargestAllocation;
  if (!LargestAllocation::supported()) GTEST_SKIP() << "operator new is the sanitizer's here";
  const std::string blank(std::size_t{4} << 20, '\n');
  PoseTableSourceBuilder builder;
  // Starts after `blank` exists, so that the text's own 4 MiB is not measured.
  const LargestAllocation peak;
  auto added = builder.add_file("blank.tsv", blank);
  ASSERT_TRUE(added) << added.error();
  // The text is 4,194,304 empty lines and the limit 1 MiB, a quarter byte per line, which a map
  // with room for every line would far exceed.
  EXPECT_LT(peak.bytes(), blank.size() / 4);
}

}  // namespace
}  // namespace qetpack
