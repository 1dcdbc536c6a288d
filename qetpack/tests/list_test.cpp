// list, run as the binary: its rows and its document, in constant memory.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive_fixture.h"
#include "qetpack_fixture.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/child_process.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/qet_archive_builder.h"

namespace {

namespace fs = std::filesystem;
using qetpack::testing::records;
using qetpack::testing::RunResult;
using qetpack::testing::spit;
using quillmoor::dat::QetReader;
using quillmoor::dat::QetWriter;
using quillmoor::testing::Invocation;
using quillmoor::testing::must;

class List : public qetpack::testing::ArchiveTest {};

// An index of half a million records (30 MB, sparse) that a listing must not hold: it used to
// cost about 100 MB.
TEST_F(List, ListMemoryDoesNotGrowWithTheIndex) {
  constexpr std::uint32_t kEntries = 500'000;
  // The header and a one-run metadata block, then an index that exists only as a file length.
  const quillmoor::testing::QetArchiveBuilder head(QetWriter().add_namespace("n"));
  const quillmoor::dat::QetLayout& layout = head.layout();
  quillmoor::testing::QetArchiveBuilder b = quillmoor::testing::QetArchiveBuilder::raw(
      kEntries, layout.index_offset, layout.metadata_size,
      std::string_view(head.bytes()).substr(layout.metadata_offset));
  b.set_namespace_entry_count(0, kEntries);
  spit(path("huge.qet"), b.bytes());
  fs::resize_file(path("huge.qet"), b.index_record(kEntries));

  for (bool json : {false, true}) {
    Invocation list{json ? std::vector<std::string>{"list", "--json", "huge.qet"}
                         : std::vector<std::string>{"list", "huge.qet"}};
    list.stdout_to = quillmoor::testing::ChildStdout::Null;
    const RunResult result = run(list);
    ASSERT_EQ(result.status, 0) << json << ": " << result.err;
#if !defined(__SANITIZE_ADDRESS__)
    // Not under the sanitizers: freed memory waits in their quarantine (256 MiB), so the resident
    // size there counts every row's short-lived strings.
    EXPECT_LT(result.peak_rss_kib, 64 * 1024) << json;
#endif
  }
}

TEST_F(List, ListJsonIsOneDocumentWithEveryRecord) {
  QetWriter w;
  w.add("eor/portal", 0x0E000007, "table", {.compress = true, .fallback = true})
      .add("eor/portal", 1, "motd", {.type_id = 4, .storage_id = 2, .ignored_flags = 0x80})
      .add_namespace("eor/unused");
  quillmoor::testing::QetArchiveBuilder b(w);
  b.set_entry_name(0, "\xFFodd");  // a record field the reader never judges
  spit(path("a.qet"), b.bytes());

  const RunResult result = run({"list", "--json", "a.qet"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The layout scripts may already take line by line: one record a line.
  EXPECT_EQ(
      result.out,
      fmt::format(
          "{{\"namespaces\":[\"eor/portal\",\"eor/unused\"],\"entries\":[\n"
          "{{\"namespace\":\"\xEF\xBF\xBDodd\",\"namespace_hex\":\"ff6f6464{}\",\"file_id\":1,"
          "\"offset\":{},\"size\":4,\"stored\":4,\"compressed\":false,\"fallback\":false,"
          "\"flags\":128,\"type_id\":4,\"storage_id\":2}},\n"
          "{{\"namespace\":\"eor/portal\",\"file_id\":234881031,\"offset\":{},\"size\":5,"
          "\"stored\":{},\"compressed\":true,\"fallback\":true,\"flags\":5,\"type_id\":0,"
          "\"storage_id\":0}}\n]}}\n",
          std::string(56, '0'), b.layout().data_offsets[0], b.layout().data_offsets[1],
          b.layout().stored_sizes[1]));
  const nlohmann::json doc = nlohmann::json::parse(result.out);
  EXPECT_EQ(doc["namespaces"], nlohmann::json({"eor/portal", "eor/unused"}));
  ASSERT_EQ(doc["entries"].size(), 2U);
  const nlohmann::json& odd = doc["entries"][0];
  EXPECT_EQ(odd["namespace"], "\xEF\xBF\xBDodd");
  EXPECT_EQ(odd["namespace_hex"], "ff6f6464" + std::string(56, '0'));
  EXPECT_EQ(odd["file_id"], 1);
  EXPECT_EQ(odd["flags"], 0x80);
  EXPECT_EQ(odd["type_id"], 4);
  EXPECT_EQ(odd["storage_id"], 2);
  const nlohmann::json& table = doc["entries"][1];
  EXPECT_FALSE(table.contains("namespace_hex"));
  EXPECT_EQ(table["namespace"], "eor/portal");
  EXPECT_EQ(table["file_id"], 0x0E000007);
  EXPECT_EQ(table["size"], 5);
  EXPECT_EQ(table["stored"], b.layout().stored_sizes[1]);
  EXPECT_EQ(table["offset"], b.layout().data_offsets[1]);
  EXPECT_EQ(table["compressed"], true);
  EXPECT_EQ(table["fallback"], true);
}

// Only namespaces with entries have rows, so an empty one's longer label widens no column.
TEST_F(List, ListColumnsFitTheLabelsThatHaveRows) {
  spit(path("a.qet"), must(QetWriter()
                               .add("eor/portal", 1, "welcome")
                               .add_namespace("eor/a-much-longer-empty-label")
                               .build()));
  const RunResult result = run({"list", "a.qet"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "namespaces: 2\n"
            "  eor/a-much-longer-empty-label\n"
            "  eor/portal\n"
            "entries: 1\n"
            "  NAMESPACE   FILE ID           SIZE      STORED  FLAGS\n"
            "  eor/portal  0x00000001           7           7  -\n");
}

// A label is the archive's to choose: in the text listing its control characters show as their
// bytes, so that none reaches the terminal or forges a row, and a backslash is doubled, so that
// no label reads as another. The namespace field of a record is shown the same way.
TEST_F(List, ListShowsControlCharactersOfLabelsEscaped) {
  quillmoor::testing::QetArchiveBuilder archive(
      QetWriter().add("a\x1B[2J", 1, "x").add("b\n  c", 2, "y").add("d\\x1B\u0085", 3, "z"));
  archive.set_entry_name(2, "e\x7F");
  spit(path("a.qet"), archive.bytes());
  const RunResult result = run({"list", "a.qet"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "namespaces: 3\n"
            "  a\\x1B[2J\n"
            "  b\\x0A  c\n"
            "  d\\\\x1B\\xC2\\x85\n"
            "entries: 3\n"
            "  NAMESPACE       FILE ID           SIZE      STORED  FLAGS\n"
            "  a\\x1B[2J        0x00000001           1           1  -\n"
            "  b\\x0A  c        0x00000002           1           1  -\n"
            "  e\\x7F           0x00000003           1           1  -\n");
}

TEST_F(List, ListJsonQuotesALabelHoldingQuotes) {
  const std::string label = "say \"hi\" \\o/";
  spit(path("a.qet"), must(QetWriter().add(label, 1, "x").build()));
  const RunResult result = run({"list", "--json", "a.qet"});
  ASSERT_EQ(result.status, 0) << result.err;
  const nlohmann::json doc = nlohmann::json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(doc.is_discarded()) << result.out;
  EXPECT_EQ(doc["namespaces"], nlohmann::json({label}));
  EXPECT_EQ(doc["entries"][0]["namespace"], label);
}

}  // namespace

// Patterns choose records by their extract --all path; one that matches nothing stops the run
// before anything is printed, naming it.
TEST_F(List, ListTakesPatternsAndRefusesOneThatMatchesNothing) {
  spit(path("a.qet"), must(QetWriter()
                               .add("eor/portal", 0x0E000007, "a")
                               .add("eor/portal", 0x0E000010, "bb")
                               .add("eor/ui", 0x0E000007, "ccc")
                               .build()));
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::uint32_t> sizes;  // of the records listed, in index order
  };
  const Case cases[] = {
      {{"eor/portal/*"}, {1, 2}},
      {{"*/0x0E000007"}, {1, 3}},
      {{"eor/ui/*", "eor/portal/0x0E000010"}, {2, 3}},
      {{"eor/*", "*7"}, {1, 2, 3}},  // a member chosen twice is listed once
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"list", "--json", "a.qet"};
    args.insert(args.end(), c.patterns.begin(), c.patterns.end());
    const RunResult json = run(args);
    ASSERT_EQ(json.status, 0) << c.patterns[0] << json.err;
    std::vector<std::uint32_t> sizes;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    for (const auto& entry : doc["entries"])
      sizes.push_back(entry["size"]);
    EXPECT_EQ(sizes, c.sizes) << c.patterns[0];
    args.erase(args.begin() + 1);
    const RunResult text = run(args);
    EXPECT_NE(text.out.find(fmt::format("entries: {}\n", c.sizes.size())), std::string::npos)
        << c.patterns[0] << text.out;
  }

  for (const char* json : {"--json", "--"}) {
    const RunResult none = run({"list", json, "a.qet", "eor/*", "eor/portal"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("no record of a.qet matches 'eor/portal'"), std::string::npos)
        << none.err;
  }
}
