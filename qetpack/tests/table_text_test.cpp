/*
 * Checks that a whole binary pose table survives conversion to TSV and back byte for byte, and
 * pins the exact TSV and JSON output. Most tables come from the writer, and some are then altered
 * by hand to hold what it does not produce, such as non-zero padding, a shortened end or extra
 * bytes. The hand-set offsets depend on the strings added before them, so changing an entry means
 * working the offsets out again. The last tests cover a truncated table and how the bytes after
 * the last string are shown.
 */
#include "formats/table_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "quillmoor_testing/must.h"

#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "formats/pose_table_source.h"
#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/raw_chat_pose_table.h"
#include "test_tables.h"

namespace qetpack {
namespace {

using quillmoor::testing::must;

using namespace std::string_literals;
using quillmoor::dat::ChatPoseTableWriter;

// Returns a view, not a copy, so the characters must outlive the span.
std::span<const std::byte> bytes_of(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// The table's text, read back by encode-table's parser and encoded again.
std::string round_trip(const std::string& table) {
  // A failure comes back as text naming the stage, so the caller's comparison with the table fails
  // and prints the reason.
  auto tsv = table_to_tsv(bytes_of(table));
  if (!tsv) return "table_to_tsv failed: " + tsv.error().message();
  PoseTableSourceBuilder builder;
  if (auto added = builder.add_file("decoded.tsv", *tsv); !added)
    return "parse failed: " + added.error();
  auto encoded = encode_pose_table(builder.source());
  if (!encoded) return "encode failed: " + encoded.error();
  return *encoded;
}

// Sets every padding byte (the last string's too) to `value`.
void fill_padding(std::string& table, char value) {
  auto raw = quillmoor::dat::decode_raw_chat_pose_table(bytes_of(table));
  // Leaves only this helper; the calling test goes on with the table unchanged.
  ASSERT_TRUE(raw) << raw.error().message();
  const auto fill = [&](const quillmoor::dat::RawChatPoseString& s) {
    // The decoded padding points into `table` itself, so the pointer difference is its offset.
    // Writing by index does not resize the string, which keeps the remaining views valid.
    const auto at = static_cast<std::size_t>(s.padding.data() - table.data());
    for (std::size_t i = 0; i < s.padding.size(); ++i) table[at + i] = value;
  };
  for (const auto& e : raw->tokens) {
    fill(e.token);
    fill(e.pose);
  }
  for (const auto& e : raw->poses) {
    fill(e.pose);
    fill(e.my_emote);
    fill(e.other_emote);
  }
}

TEST(TableText, RoundTripIsByteIdentical) {
  std::vector<std::pair<std::string, std::string>> tables;
  const std::string awkward = testing::awkward_table();
  tables.emplace_back("awkward", awkward);
  std::string padded = awkward;
  fill_padding(padded, '\xAA');
  tables.emplace_back("non-zero padding", padded);
  // A cut of 3 leaves no final padding at all, and the round trip must not fill it up again.
  for (std::size_t cut = 1; cut <= 3; ++cut) {  // the last string's padding is 3 bytes
    tables.emplace_back(fmt::format("final padding short by {}", cut),
                        padded.substr(0, padded.size() - cut));
  }
  tables.emplace_back("trailing bytes", awkward + "\0trailing\xFF"s);
  tables.emplace_back("empty", must(ChatPoseTableWriter().build()));
  tables.emplace_back("empty with trailing bytes", must(ChatPoseTableWriter().build()) + "x");
  tables.emplace_back("poses only, padded", [] {
    std::string t = must(ChatPoseTableWriter().add_token("a", "b").build());
    fill_padding(t, '\x01');
    return t;
  }());

  for (const auto& [name, table] : tables) EXPECT_EQ(round_trip(table), table) << name;
}

// Both archives of the sample content, as the build packs them.
TEST(TableText, RoundTripOfTheSampleContent) {
  for (const char* archive : {"base.qet", "patch.qet"}) {
    auto reader =
        quillmoor::dat::QetReader::open(fmt::format("{}/{}", SAMPLE_CONTENT_DIR, archive));
    ASSERT_TRUE(reader) << archive << ": " << reader.error().message();
    auto bytes = reader->get_file_by_key({"eor/portal", 0x0E000007});
    ASSERT_TRUE(bytes) << archive << ": " << bytes.error().message();
    const std::string table(bytes->as_chars());
    EXPECT_EQ(round_trip(table), table) << archive;
  }
}

TEST(TableText, RoundTripOfAFullTable) {
  const std::string table = testing::full_table();
  EXPECT_EQ(round_trip(table), table);
}

// The exact text pins the documented form.
TEST(TableText, TsvForm) {
  std::string table = must(ChatPoseTableWriter()
                               .set_id(0x0E000007)
                               .set_ignored_words(0, 7)
                               .add_token("wave", "Wave")
                               .add_token("caf\xE9", "Sip")
                               .add_token("\xEF\xBB\xBF"
                                          "caf\xC3\xA9",
                                          "Sip")
                               .add_pose("Wave", "You wave.", "\xFF\xFEH\0"s)
                               .build());
  // Tokens start after 8 header bytes, and each string is a two-byte length, its data and padding
  // up to a multiple of 4. "wave", "Wave" and the first café take 8 bytes each, up to 32; "Sip"
  // then has its letters at 34 to 36, so its padding starts at 37.
  table[37] = '\x05';  // padding after the first "Sip"
  // The last string has two length bytes and four of data, so two zero padding bytes precede the
  // "!", and together they form the tail 000021.
  table += "!";
  auto tsv = table_to_tsv(bytes_of(table));
  ASSERT_TRUE(tsv) << tsv.error().message();
  // The first ignored word is 0 and gets no line; the second gives poses-word. The two cafés
  // differ in bytes but read as the same text, and the later one carries dup. The padding 05 00 00
  // shortens to pad=05.
  EXPECT_EQ(*tsv,
            "id\t0x0E000007\n"
            "poses-word\t0x0007\n"
            "tail\t000021\n"
            "[tokens]\n"
            "wave\tWave\n"
            "\\{windows-1252}caf\xC3\xA9\t\\{pad=05}Sip\n"
            "\\{dup}caf\xC3\xA9\tSip\n"
            "[poses]\n"
            "Wave\tYou wave.\t\\{utf-16le}H\n");
}

TEST(TableText, JsonForm) {
  std::string table = must(ChatPoseTableWriter()
                               .set_id(7)
                               .add_token("wave", "Wave")
                               .add_token("wave", "caf\xE9")
                               .add_pose("Wave", "You\twave.",
                                         "\xEF\xBB\xBF"
                                         "bad \xFF")
                               .build());
  // Offset 14 is 8 header bytes, 2 length bytes and the 4 of "wave". JSON shows both padding bytes
  // as 0100, where the TSV form drops the trailing zero.
  table[14] = '\x01';  // padding after "wave"
  auto json = table_to_json(bytes_of(table));
  ASSERT_TRUE(json) << json.error().message();
  // Comparing parsed documents keeps member order and spacing out of the test.
  const auto doc = nlohmann::json::parse(*json);
  const auto expected = nlohmann::json::parse(R"({
    "id": 7, "tokens_word": 0, "poses_word": 0,
    "tokens": [
      {"token": "wave", "pose": "Wave", "token_padding": "0100"},
      {"token": "wave", "pose": "café", "dup": true, "pose_encoding": "windows-1252"}
    ],
    "poses": [
      {"pose": "Wave", "my_emote": "You\twave.", "other_emote": "bad \\xFF", "other_emote_encoding": "utf-8"}
    ]
  })");
  EXPECT_EQ(doc, expected) << *json;

  // Only a table that is not as encode-table would write it has a tail.
  table.pop_back();
  json = table_to_json(bytes_of(table));
  ASSERT_TRUE(json) << json.error().message();
  // The last string takes 2 + 8 bytes, its mark included, so two zero bytes pad it; after the cut,
  // the one left is the tail.
  EXPECT_EQ(nlohmann::json::parse(*json).at("tail"), "00");
}

TEST(TableText, ABrokenTableIsAParseError) {
  const std::string table = must(ChatPoseTableWriter().add_pose("Wave", "You wave.", "x").build());
  for (const auto convert : {&table_to_tsv, &table_to_json}) {
    // Twenty bytes hold the pose's name but not all of its my_emote string, so reading fails
    // inside a nested field.
    auto text = convert(bytes_of(std::string_view(table).substr(0, 20)));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "failed to parse chat pose table");
    ASSERT_EQ(text.error().causes().size(), 1u);
    const std::string& cause = text.error().causes()[0];
    EXPECT_NE(cause.find("failed to fill whole buffer"), std::string::npos) << cause;
    // The context runs from the inside out: the field that failed comes before the table field
    // that contains it.
    EXPECT_LT(cause.find("While parsing field 'my_emote' in ChatEmoteData"),
              cause.find("While parsing field 'chat_emote_hash' in ChatPoseTable"))
        << cause;
  }
}

// The last string ends on a multiple of 4: no padding follows, so there is no tail to state.
TEST(TableText, TsvFormOfATableEndingOnAWordBoundary) {
  // "ok" and its two length bytes fill four bytes exactly.
  const std::string table = must(ChatPoseTableWriter()
                                     .set_id(7)
                                     .add_token("wave", "Wave")
                                     .add_pose("Wave", "You wave.", "ok")
                                     .build());
  ASSERT_EQ(table.size() % 4, 0u);
  auto tsv = table_to_tsv(bytes_of(table));
  ASSERT_TRUE(tsv) << tsv.error().message();
  EXPECT_EQ(*tsv,
            "id\t0x00000007\n"
            "[tokens]\n"
            "wave\tWave\n"
            "[poses]\n"
            "Wave\tYou wave.\tok\n");
}

// The last string's padding is the start of the tail, and shows there alone.
TEST(TableText, JsonFormShowsTheFinalPaddingOnlyAsTheTail) {
  std::string table = must(ChatPoseTableWriter()
                               .set_id(7)
                               .add_token("wave", "Wave")
                               .add_pose("Wave", "You wave.", "x")
                               .build());
  // With a zero here the table would be as the encoder writes it and have no tail; the non-zero
  // byte brings the tail out.
  table.back() = '\x01';  // the one padding byte after "x"
  auto json = table_to_json(bytes_of(table));
  ASSERT_TRUE(json) << json.error().message();
  const auto expected = nlohmann::json::parse(R"({
    "id": 7, "tokens_word": 0, "poses_word": 0, "tail": "01",
    "tokens": [{"token": "wave", "pose": "Wave"}],
    "poses": [{"pose": "Wave", "my_emote": "You wave.", "other_emote": "x"}]
  })");
  EXPECT_EQ(nlohmann::json::parse(*json), expected) << *json;
}

}  // namespace
}  // namespace qetpack
