#include "quillmoor_dat/chat_pose_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_testing/counters.h"
#include "quillmoor_testing/must.h"
#include "table/chat_pose_format.h"

namespace quillmoor::dat {
namespace {

using TokenMap = std::map<std::string, std::string>;
using PoseMap = std::map<std::string, std::pair<std::string, std::string>>;

std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

BinResult<ChatPoseTable> decode(const std::string& bytes) {
  return decode_chat_pose_table(quillmoor::testing::must(ByteBuffer::copy_of(bytes_of(bytes))));
}

TokenMap tokens_of(const ChatPoseTable& t) {
  TokenMap out;
  t.for_each_token([&](std::string_view k, std::string_view v) { out.emplace(k, v); });
  return out;
}

PoseMap poses_of(const ChatPoseTable& t) {
  PoseMap out;
  t.for_each_pose([&](std::string_view k, const ChatEmoteData& v) {
    out.emplace(k, std::pair<std::string, std::string>(v.my_emote, v.other_emote));
  });
  return out;
}

std::vector<std::string> frame_messages(const BinReadError& e) {
  std::vector<std::string> out;
  for (const ContextFrame& f : e.frames()) out.push_back(f.message);
  return out;
}

const std::string kIdFrame = "While parsing field 'id' in ChatPoseTable";
const std::string kPoseFrame = "While parsing field 'chat_pose_hash' in ChatPoseTable";
const std::string kEmoteFrame = "While parsing field 'chat_emote_hash' in ChatPoseTable";
const std::string kMyFrame = "While parsing field 'my_emote' in ChatEmoteData";
const std::string kOtherFrame = "While parsing field 'other_emote' in ChatEmoteData";

// key 4 bytes, value 5 bytes, no emotes: the 28-byte layout.
std::string worked_example() {
  return ChatPoseTableWriter().set_id(0x0E000007).add_token("wave", "Wave!").build().value();
}

// One entry in each map, string lengths 4, 5, 5, 6, 7 so that every padding width 0..3 occurs.
std::string one_each() {
  return ChatPoseTableWriter()
      .add_token("wave", "Wave!")
      .add_pose("Wave!", "You wa", "X waves")
      .build()
      .value();
}

TEST(ChatPoseTableDecode, WorkedExampleLayout) {
  const std::string bytes = worked_example();
  ASSERT_EQ(bytes.size(), 28u);
  EXPECT_EQ(bytes.substr(4, 2), std::string("\x01\0", 2));  // pose count
  EXPECT_EQ(bytes.substr(8, 6), std::string("\x04\0wave", 6));
  EXPECT_EQ(bytes.substr(16, 7), std::string("\x05\0Wave!", 7));
  EXPECT_EQ(bytes.substr(24, 2), std::string("\0\0", 2));  // emote count
  auto table = decode(bytes);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->id(), 0x0E000007u);
  EXPECT_EQ(tokens_of(*table), (TokenMap{{"wave", "Wave!"}}));
  EXPECT_TRUE(table->pose_count() == 0);
}

TEST(ChatPoseTableDecode, EmptyTable) {
  const std::string bytes = ChatPoseTableWriter().build().value();
  ASSERT_EQ(bytes.size(), 12u);
  auto table = decode(bytes);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->id(), 0u);
  EXPECT_TRUE(table->token_count() == 0);
  EXPECT_TRUE(table->pose_count() == 0);
}

// The words after the counts, the padding bytes and anything after the table carry nothing.
TEST(ChatPoseTableDecode, IgnoredBytesDoNotMatter) {
  std::string bytes = ChatPoseTableWriter()
                          .set_id(0xFFFFFFFF)
                          .set_ignored_words(0xFFFF, 0xFFFF)
                          .add_token("wave", "Wave!")
                          .add_pose("Wave!", "You wa", "X waves")
                          .build()
                          .value();
  bytes[14] = bytes[15] = bytes[23] = '\xFF';  // padding after the pose key and value
  bytes += "trailing bytes that are not a table";
  auto table = decode(bytes);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->id(), 0xFFFFFFFFu);
  EXPECT_EQ(tokens_of(*table), (TokenMap{{"wave", "Wave!"}}));
  EXPECT_EQ(poses_of(*table), (PoseMap{{"Wave!", {"You wa", "X waves"}}}));
}

TEST(ChatPoseTableDecode, FinalPaddingMayBeMissing) {
  const std::string bytes = one_each();
  ASSERT_EQ(bytes.size(), 56u);
  auto table = decode(bytes.substr(0, 53));  // ends right after "X waves"
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(poses_of(*table), (PoseMap{{"Wave!", {"You wa", "X waves"}}}));
}

TEST(ChatPoseTableDecode, RepeatedKeysKeepTheLastValue) {
  const std::string bytes = ChatPoseTableWriter()
                                .add_token("wave", "First")
                                .add_token("bow", "Bow")
                                .add_token("wave", "Second")
                                .add_pose("Bow", "a", "b")
                                .add_pose("Bow", "c", "d")
                                .build()
                                .value();
  auto table = decode(bytes);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(tokens_of(*table), (TokenMap{{"bow", "Bow"}, {"wave", "Second"}}));
  EXPECT_EQ(poses_of(*table), (PoseMap{{"Bow", {"c", "d"}}}));
}

// Keys repeated at every distance, near and far apart: each keeps its last value and its first
// place in the entries' order, in both maps.
TEST(ChatPoseTableDecode, RepeatsAtAnyDistanceKeepTheLastValueAndFirstPlace) {
  for (std::size_t period = 1; period <= 12; ++period) {
    ChatPoseTableWriter writer;
    constexpr std::size_t kEntries = 40;
    for (std::size_t i = 0; i < kEntries; ++i) {
      const std::string key = "k" + std::to_string(i % period);
      writer.add_token(key, "p" + std::to_string(i));
      writer.add_pose(key, "m" + std::to_string(i), "o" + std::to_string(i));
    }
    auto table = decode(writer.build().value());
    ASSERT_TRUE(table) << table.error().message();
    ASSERT_EQ(table->token_count(), period);
    ASSERT_EQ(table->pose_count(), period);
    for (std::size_t j = 0; j < period; ++j) {
      const std::string key = "k" + std::to_string(j);
      const std::string last = std::to_string(j + (kEntries - 1 - j) / period * period);
      EXPECT_EQ(table->token_entry(j).token, key) << period;
      EXPECT_EQ(table->token_entry(j).pose, "p" + last) << period;
      const ChatPoseEntry entry = table->pose_entry(j);
      EXPECT_EQ(entry.pose, key) << period;
      EXPECT_EQ(entry.emotes.my_emote, "m" + last) << period;
      EXPECT_EQ(entry.emotes.other_emote, "o" + last) << period;
    }
  }
}

// While the rest of a table still arrives, on_tokens gets every token entry (a repeated key's last
// value) with the index the decoded table gives it, and room in the table's memory, before the
// pose entries are read; a decode that fails in the tokens never calls it.
TEST(ChatPoseTableDecodeArriving, TokensAreHandedOverBeforeTheEmotes) {
  ChatPoseTableWriter tokens_only, full;
  for (ChatPoseTableWriter* w : {&tokens_only, &full})
    w->add_token("wave", "First").add_token("bow", "Bow").add_token("wave", "Second");
  for (int i = 0; i < 4000; ++i)
    full.add_pose("Pose" + std::to_string(i), std::string(50, 'm'), std::string(50, 'o'));
  const std::string bytes = full.build().value();
  const std::size_t tokens_end = tokens_only.build().value().size() - 4;  // its empty pose map
  // What the decode waits for before the last token entry: its bound on one entry.
  const std::size_t needed = tokens_end + chat_pose_format::kTokenEntryMax;
  ASSERT_LT(needed, bytes.size() / 2);

  ByteBuffer buffer = quillmoor::testing::must(ByteBuffer::copy_of(bytes_of(bytes)));
  FillProgress progress;
  std::atomic<bool> handed{false};
  bool handed_before_the_rest = false;
  std::thread filler([&] {
    progress.begin(buffer.span());
    progress.filled(needed);
    for (int i = 0; i < 5000 && !handed; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    handed_before_the_rest = handed;
    progress.filled(bytes.size());
    progress.end(true);
  });
  std::vector<std::pair<std::string, std::string>> seen;
  int calls = 0;
  auto table =
      decode_chat_pose_table(buffer, progress, {.room_per_token = 8}, [&](ChatPoseTokens& tokens) {
        ++calls;
        for (std::size_t i = 0; i < tokens.token_count(); ++i) {
          const ChatTokenEntry e = tokens.token_entry(i);
          seen.emplace_back(e.token, e.pose);
        }
        EXPECT_EQ(tokens.room().take_words(2).size(), 2u);
        handed = true;
      });
  filler.join();
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_TRUE(handed_before_the_rest);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(seen.size(), table->token_count());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(table->token_entry(i).token, seen[i].first);
    EXPECT_EQ(table->token_entry(i).pose, seen[i].second);
  }
  EXPECT_EQ(tokens_of(*table), (TokenMap{{"bow", "Bow"}, {"wave", "Second"}}));
  EXPECT_EQ(table->pose_count(), 4000u);

  // Cut inside the tokens: the decode fails without a call.
  ByteBuffer cut =
      quillmoor::testing::must(ByteBuffer::copy_of(bytes_of(bytes).first(tokens_end - 3)));
  FillProgress cut_progress;
  cut_progress.begin(cut.span());
  cut_progress.end(true);
  calls = 0;
  auto failed = decode_chat_pose_table(cut, cut_progress, {.room_per_token = 8},
                                       [&](ChatPoseTokens&) { ++calls; });
  EXPECT_FALSE(failed);
  EXPECT_EQ(calls, 0);
}

// Each read of a layout ends at some byte; a table cut short of that byte fails at that read with
// its frames, and a cut inside padding fails at the read after it.
struct ReadEnd {
  std::size_t end;
  std::vector<std::string> frames;
};

struct CutCase {
  const char* name;
  std::string (*build)();
  std::vector<ReadEnd> reads;  // in file order
};

const CutCase kCutCases[] = {
    {"WorkedExample",
     worked_example,
     {{4, {kIdFrame}},
      {6, {kPoseFrame}},      // count
      {8, {kPoseFrame}},      // ignored word
      {10, {kPoseFrame}},     // key length
      {14, {kPoseFrame}},     // key bytes
      {18, {kPoseFrame}},     // value length
      {23, {kPoseFrame}},     // value bytes
      {26, {kEmoteFrame}},    // count
      {28, {kEmoteFrame}}}},  // ignored word
    {"OneEntryEach",
     one_each,
     {{4, {kIdFrame}},
      {8, {kPoseFrame}},
      {14, {kPoseFrame}},
      {23, {kPoseFrame}},
      {28, {kEmoteFrame}},
      {30, {kEmoteFrame}},  // pose name length
      {35, {kEmoteFrame}},  // pose name bytes
      {38, {kMyFrame, kEmoteFrame}},
      {44, {kMyFrame, kEmoteFrame}},
      {46, {kOtherFrame, kEmoteFrame}},
      {53, {kOtherFrame, kEmoteFrame}}}},
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class ChatPoseTableCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(ChatPoseTableCut, EveryLengthFailsAtTheRightField) {
  const std::string full = GetParam().build();
  const auto& reads = GetParam().reads;
  for (std::size_t len = 0; len < reads.back().end; ++len) {
    std::size_t r = 0;
    while (reads[r].end <= len) ++r;
    auto table = decode(full.substr(0, len));
    ASSERT_FALSE(table) << "length " << len;
    EXPECT_EQ(table.error().inner_message(), "failed to fill whole buffer") << "length " << len;
    EXPECT_EQ(frame_messages(table.error()), reads[r].frames) << "length " << len;
  }
  EXPECT_TRUE(decode(full.substr(0, reads.back().end)));
}

// Same through a reader that starts mid-buffer: padding counts from the table's first byte, and a
// failure leaves the reader at that byte.
TEST_P(ChatPoseTableCut, ReaderStaysAtTableStartOnFailure) {
  const std::string full = GetParam().build();
  const auto& reads = GetParam().reads;
  for (std::size_t len = 0; len <= reads.back().end; ++len) {
    const std::string data = "abc" + full.substr(0, len);
    BinaryReader reader(bytes_of(data), 3);
    auto table = read_chat_pose_table(reader);
    if (len < reads.back().end) {
      ASSERT_FALSE(table) << "length " << len;
      EXPECT_EQ(reader.position(), 3u);
    } else {
      ASSERT_TRUE(table) << table.error().message();
    }
  }
}

// The lookup walks the same fields: wherever the decode fails, it fails with the same error.
TEST_P(ChatPoseTableCut, LookupFailsWhereTheDecodeFails) {
  const std::string full = GetParam().build();
  for (std::size_t len = 0; len < GetParam().reads.back().end; ++len) {
    const std::string cut = full.substr(0, len);
    auto table = decode(cut);
    auto found = look_up_chat_pose_token(bytes_of(cut), "wave");
    ASSERT_FALSE(found) << "length " << len;
    EXPECT_EQ(found.error().inner_message(), table.error().inner_message()) << "length " << len;
    EXPECT_EQ(frame_messages(found.error()), frame_messages(table.error())) << "length " << len;
  }
}

INSTANTIATE_TEST_SUITE_P(All, ChatPoseTableCut, ::testing::ValuesIn(kCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Keys in every stored encoding, repeated keys and a pose without emotes: the lookup finds what
// the decoded table's maps give for each query, texts decoded alike.
std::string encoded_keys() {
  using namespace std::string_literals;
  return ChatPoseTableWriter()
      .add_token("wave", "First")
      .add_token("caf\xE9", "Cafe")                              // windows-1252
      .add_token("\xEF\xBB\xBFna\xC3\xAFve", "\xFF\xFEN\0a\0"s)  // UTF-8, pose UTF-16LE
      .add_token("\xFE\xFF\0h\0i"s, "\x93Hi\x94")                // UTF-16BE
      .add_token("\xEFx", "NotAMark")
      .add_token("\xEF\xBB\xBF\xFF", "Broken")  // an invalid byte after the mark
      .add_token("lone", "NoEmotes")
      .add_token("", "Empty")
      .add_token("wave", "Second")
      .add_pose("Second", "a", "b")
      .add_pose("First", "f", "g")
      .add_pose("Cafe", "caf\xE9 \x85", "\xEF\xBB\xBFo\xF0\x9F\x98\x80")
      .add_pose("\xEF\xBB\xBFNa", "n", "\xFF\xFEo\0"s)
      // The decode's bytes stored as windows-1252: not the same text.
      .add_pose("\xE2\x80\x9CHi\xE2\x80\x9D", "not", "this")
      .add_pose("\x93Hi\x94", "hi", "there")
      .add_pose("NotAMark", "", "")
      .add_pose("\xEF\xBF\xBD", "x", "y")
      .add_pose("Broken", "r", "s")
      .add_pose("Empty", "e", "")
      .add_pose("Second", "c", "d")
      .build()
      .value();
}

TEST(ChatPoseTableLookUp, FindsWhatTheDecodedMapsHold) {
  const std::string bytes = encoded_keys();
  auto table = decode(bytes);
  ASSERT_TRUE(table) << table.error().message();
  for (const std::string_view query :
       {"wave", "caf\u00E9", "na\u00EFve", "hi", "\u00EFx", "\xEF\xBF\xBD", "lone", "", "WAVE",
        "wav", "wavee", "caf\xE9", "\xFE\xFF"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(query)));
    auto found = look_up_chat_pose_token(bytes_of(bytes), query);
    ASSERT_TRUE(found) << found.error().message();
    const auto entry = table->find_token(query);
    ASSERT_EQ(found->has_value(), entry.has_value());
    if (!entry) continue;
    EXPECT_EQ((*found)->pose, entry->pose);
    const auto emotes = table->find_emotes(entry->pose);
    ASSERT_EQ((*found)->my_emote.has_value(), emotes.has_value());
    ASSERT_EQ((*found)->other_emote.has_value(), emotes.has_value());
    if (!emotes) continue;
    EXPECT_EQ(*(*found)->my_emote, emotes->my_emote);
    EXPECT_EQ(*(*found)->other_emote, emotes->other_emote);
  }
  // The cases the table above is meant to hold.
  EXPECT_EQ(look_up_chat_pose_token(bytes_of(bytes), "wave")->value().my_emote, "c");
  EXPECT_FALSE(look_up_chat_pose_token(bytes_of(bytes), "lone")->value().my_emote);
  EXPECT_EQ(look_up_chat_pose_token(bytes_of(bytes), "hi")->value().my_emote, "hi");
}

// Bytes still arriving: the lookup waits for them, and finds what it finds in the whole table.
TEST(ChatPoseTableLookUp, ReadsBytesAsTheyArrive) {
  ChatPoseTableWriter writer;
  for (int i = 0; i < 3000; ++i) writer.add_token("t" + std::to_string(i), "P" + std::to_string(i));
  for (int i = 0; i < 3000; ++i)
    writer.add_pose("P" + std::to_string(i), "m" + std::to_string(i), std::string(40, 'o'));
  const std::string bytes = writer.build().value();
  ByteBuffer buffer = quillmoor::testing::must(ByteBuffer::copy_of(bytes_of(bytes)));
  FillProgress progress;
  std::thread filler([&] {
    progress.begin(buffer.span());
    for (std::size_t n = 0; n < bytes.size(); n += 4099) {
      progress.filled(n);
      std::this_thread::yield();
    }
    progress.filled(bytes.size());
    progress.end(true);
  });
  auto found = look_up_chat_pose_token(progress, "t2999");
  filler.join();
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->pose, "P2999");
  EXPECT_EQ((*found)->my_emote, "m2999");
}

TEST(ChatPoseTableDecode, CountLargerThanEntries) {
  std::string bytes = worked_example();
  bytes[4] = 2;
  auto table = decode(bytes);
  ASSERT_FALSE(table);
  EXPECT_EQ(frame_messages(table.error()), std::vector<std::string>{kPoseFrame});
}

// The maps are sized before their entries are read; a declared count the data cannot hold must not
// make them reserve room for it.
TEST(ChatPoseTableDecode, HostileCountReservesOnlyWhatTheDataHolds) {
  const std::string bytes(
      "\x01\x00\x00\x00"
      "\xFF\xFF\x00\x00"
      "\x01\x00"
      "a",
      11);
  std::size_t largest = 0;
  {
    const quillmoor::testing::LargestAllocation peak;
    auto table = decode_chat_pose_table(
        quillmoor::testing::must(ByteBuffer::copy_of(std::as_bytes(std::span(bytes)))));
    largest = peak.bytes();
    ASSERT_FALSE(table);
  }
  if (quillmoor::testing::LargestAllocation::supported()) {
    EXPECT_LT(largest, 4096u);  // room for 65,535 entries would be over 2 MiB
  }
}

TEST(ChatPoseTableDecode, ReportNamesFieldAndCause) {
  auto table = decode(one_each().substr(0, 40));
  ASSERT_FALSE(table);
  const std::string report = table.error().message();
  EXPECT_NE(report.find("failed to fill whole buffer"), std::string::npos);
  EXPECT_LT(report.find(kMyFrame), report.find(kEmoteFrame));
}

TEST(ChatPoseTableRead, FromMidBufferCopiesTexts) {
  const std::string table_bytes = one_each();
  auto data = std::make_unique<std::string>("xyz" + table_bytes + "tail");
  BinaryReader reader(bytes_of(*data), 3);
  auto table = read_chat_pose_table(reader);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(reader.position(), 3 + table_bytes.size());
  data.reset();  // the table owns its texts
  EXPECT_EQ(tokens_of(*table), (TokenMap{{"wave", "Wave!"}}));
  EXPECT_EQ(poses_of(*table), (PoseMap{{"Wave!", {"You wa", "X waves"}}}));
}

// Writer output decodes back to the texts it was given, whatever their encoding.
TEST(ChatPoseTableRoundTrip, WriterOutputDecodesToTheSameMaps) {
  const TokenMap tokens = {
      {"wave", "Wave"}, {"bow", "Bow"}, {"caf\u00E9", "Caf\u00E9 \U0001F600"}, {"", "Empty"}};
  const PoseMap poses = {
      {"Wave", {"You wave.", "Someone waves at you."}},
      {"Caf\u00E9 \U0001F600", {"You order a caf\u00E9 \u2615", "\u201CCheers!\u201D"}},
      {"Empty", {"", ""}},
  };
  ChatPoseTableWriter writer;
  writer.set_id(7);
  for (const auto& [k, v] : tokens) writer.add_token(encode_client_text(k), encode_client_text(v));
  for (const auto& [k, v] : poses) {
    writer.add_pose(encode_client_text(k), encode_client_text(v.first),
                    encode_client_text(v.second));
  }
  // A stored windows-1252 text decodes to its UTF-8 form.
  writer.add_token("\x93hi\x94", "Hi");
  TokenMap expected_tokens = tokens;
  expected_tokens.emplace("\u201Chi\u201D", "Hi");

  auto table = decode(writer.build().value());
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->id(), 7u);
  EXPECT_EQ(tokens_of(*table), expected_tokens);
  EXPECT_EQ(poses_of(*table), poses);
  for (const auto& [k, v] : expected_tokens) {
    const auto found = table->find_pose(k);
    ASSERT_TRUE(found) << k;
    EXPECT_EQ(*found, v);
  }
  EXPECT_EQ(table->find_pose("Wave"), std::nullopt);
  EXPECT_EQ(table->find_emotes("wave"), std::nullopt);
}

}  // namespace
}  // namespace quillmoor::dat
