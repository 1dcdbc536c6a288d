// which, run as the binary: the mount order, each archive's answer and the winner.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "content_fixture.h"
#include "qetpack_fixture.h"
#include "qetpack_io.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/qet_archive_builder.h"
#include "quillmoor_testing/read_refusal.h"
#include "verbs/which.h"

namespace {

namespace fs = std::filesystem;
using qetpack::testing::base_table;
using qetpack::testing::kTableId;
using qetpack::testing::patch_table;
using qetpack::testing::printed;
using qetpack::testing::RunResult;
using qetpack::testing::spit;
using quillmoor::dat::QetWriter;
using quillmoor::testing::QetArchiveBuilder;

// The tests count on a folder content/ with base.qet, lore.qet and patch.qet, mounted in that
// order, and bad.qet, which is no archive. They rename and remove files in it, and expect the
// paths in the output relative to the folder that holds content/.
class Which : public qetpack::testing::ContentTest {};

// The cases pin down how the winner is chosen. A regular entry beats a fallback even from a later
// archive, so patch.qet at 3 wins over base.qet at 1. Between two regular entries the earlier
// archive wins. A fallback wins only when no regular entry is there, and with no entry at all the
// status is 1. Without a key on the command line, the lookup is for eor/portal:0x0E000007.
TEST_F(Which, WhichShowsTheMountOrderAndTheWinner) {
  // Taken from the tables themselves, so a change to their contents does not break the expected
  // text. The {:>4} below keeps sizes of up to four digits flush with the right edge of the SIZE
  // column.
  const std::string base_size = std::to_string(base_table().size()),
                    patch_size = std::to_string(patch_table().size());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // A file that does not open is reported after the winner, on standard output, and leaves the
  // status at 0. The line is expected only where the whole folder is named, not for content/base,
  // which resolves to a single archive.
  const std::string skipped =
      "skipped: Could not open QET archive content/bad.qet: Invalid magic for format: QET\n";
  const Case cases[] = {
      {{"which", "content"},
       0,
       fmt::format("eor/portal:0x0E000007\n"
                   "  #  ANSWER      SIZE  ARCHIVE\n"
                   "  1  fallback    {:>4}  content/base.qet\n"
                   "  2  absent         -  content/lore.qet\n"
                   "  3  regular     {:>4}  content/patch.qet\n"
                   "winner: content/patch.qet (regular entry)\n",
                   base_size, patch_size) +
           skipped},
      {{"which", "content", "eor/lore", "0x10000001"},
       0,
       "eor/lore:0x10000001\n"
       "  #  ANSWER      SIZE  ARCHIVE\n"
       "  1  regular        7  content/base.qet\n"
       "  2  regular       13  content/lore.qet\n"
       "  3  absent         -  content/patch.qet\n"
       "winner: content/base.qet (regular entry)\n" +
           skipped},
      {{"which", "content/base"},
       0,
       fmt::format("eor/portal:0x0E000007\n"
                   "  #  ANSWER      SIZE  ARCHIVE\n"
                   "  1  fallback    {:>4}  content/base.qet\n"
                   "winner: content/base.qet (fallback entry)\n",
                   base_size)},
      {{"which", "content/base", "eor/lore", "99"},
       1,
       "eor/lore:0x00000063\n"
       "  #  ANSWER      SIZE  ARCHIVE\n"
       "  1  absent         -  content/base.qet\n"
       "winner: none\n"},
  };
  // Standard error stays empty even for the case with status 1: a key that nobody holds is an
  // answer, not an error.
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, c.status) << c.args.size();
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
  // A path that leads to no archive also ends with 1, so only the message on standard error tells
  // it from a lookup without a winner.
  const RunResult missing = run({"which", "ghost"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(
      missing.err,
      "Error: failed to open QET path ghost\n\nCaused by:\n    Could not resolve an QET archive from ghost.\n");
}

// An index that cannot be read answers "unreadable" with the reason, in the text and in the
// document, and supplies nothing, as mimecat takes it for absent.
TEST_F(Which, WhichShowsAnUnreadableIndexWithItsReason) {
  const std::string archive = path("content/patch.qet").string();
  // The system's text for EIO, which is error 5; it must match the code given to the refusal
  // below.
  const std::string reason = "IO error: Input/output error (os error 5)";
  for (const bool json : {false, true}) {
    // Declared outside the block so that it outlives the refusal, which ends before the output is
    // parsed and compared. The starting value is a success, so it could not pass for the expected
    // 1.
    std::pair<qetpack::Outcome, std::string> result = {qetpack::kExitSuccess, ""};
    {
      // Opening reads a small archive whole from its start; a lookup reads a record later on.
      const quillmoor::testing::ReadRefusal refusal(1, EIO);
      // Called in this process rather than through run(), so that the lookup happens while the
      // refusal object is alive here.
      result = printed([&](qetpack::Stdout& out) {
        return qetpack::run_which({archive, "eor/portal", kTableId, json}, out);
      });
    }
    const auto& [outcome, out] = result;
    // The unreadable index must come back as a status, not as an error; the value may be read only
    // once this holds.
    ASSERT_TRUE(outcome) << outcome.error().error.message();
    EXPECT_EQ(*outcome, 1) << json;
    // Parsed before comparing, so spacing and key order do not matter. The path goes in through
    // dump(), which adds its own quotes and escapes; that is why its placeholder has no quotes
    // while the one for the reason does.
    if (json) {
      EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(fmt::format(
                                                R"({{"namespace": "eor/portal", "file_id": {},
                         "archives": [{{"path": {}, "answer": "unreadable", "reason": "{}"}}],
                         "winner": null, "skipped": []}})",
                                                kTableId, nlohmann::json(archive).dump(), reason)));
    } else {
      EXPECT_EQ(out, fmt::format("eor/portal:0x0E000007\n"
                                 "  #  ANSWER      SIZE  ARCHIVE\n"
                                 "  1  unreadable     -  {}: {}\n"
                                 "winner: none\n",
                                 archive, reason));
    }
  }
}

// Names reach a terminal escaped: a control character as its bytes, \xHH, and a backslash doubled,
// so that none moves the cursor or starts a line, and none reads as another. Documents keep the
// names themselves.
TEST_F(Which, WhichAndCheckShowControlCharactersInNamesEscaped) {
  // Without bad.qet there is no skipped line, so the expected output ends at the winner.
  fs::remove(path("content/bad.qet"));
  // ESC [2J is the terminal sequence that clears the screen. The new name still sorts between
  // base.qet and patch.qet, so the mount order is the same as before.
  fs::rename(path("content/lore.qet"), path("content/lo\x1B[2Jre\\.qet"));
  const RunResult which = run({"which", "content", "eor/lore", "0x10000001"});
  EXPECT_EQ(which.status, 0) << which.err;
  EXPECT_EQ(which.out,
            "eor/lore:0x10000001\n"
            "  #  ANSWER      SIZE  ARCHIVE\n"
            "  1  regular        7  content/base.qet\n"
            "  2  regular       13  content/lo\\x1B[2Jre\\\\.qet\n"
            "  3  absent         -  content/patch.qet\n"
            "winner: content/base.qet (regular entry)\n");

  fs::create_directory(path("odd"));
  spit(path("odd/a\r.qet"), "not an archive, but long enough to hold a header");
  // C2 9B is valid UTF-8 for U+009B, a control character outside ASCII, so looking only at bytes
  // below 0x20 would miss it. The newline is in the namespace, which shows that names from inside
  // an archive are escaped as well as paths. Records count from 0, so the repeat is record 1.
  spit(path("odd/b\xC2\x9B.qet"),
       QetArchiveBuilder(QetWriter().add("x\ny", 3, "a").add("x\ny", 3, "b")).bytes());
  const RunResult check = run({"check", "odd"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out,
            "Could not open QET archive odd/a\\x0D.qet: Invalid magic for format: QET\n"
            "odd/b\\xC2\\x9B.qet: record 1 (x\\x0Ay:0x00000003): its file id is repeated; lookups "
            "serve only one of the records\n"
            "checked 2 archives with 2 entries: 2 problems in 2 archives\n");
  // Parsing undoes JSON's own escapes, so the messages below are compared with a real carriage
  // return and a real newline, where the text output had \x0D and \x0A.
  const RunResult json = run({"check", "--json", "odd"});
  EXPECT_EQ(json.status, 1);
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["problems"][0]["message"],
            "Could not open QET archive odd/a\r.qet: Invalid magic for format: QET");
  EXPECT_EQ(doc["problems"][1]["message"],
            "record 1 (x\ny:0x00000003): its file id is repeated; lookups serve only one of the "
            "records");
}

// The same answers as one document, printed also when no archive supplies the key; a path that
// is not UTF-8 comes with its bytes.
TEST_F(Which, WhichJsonIsOneDocument) {
  // The byte FF occurs nowhere in UTF-8, so the path cannot stand in JSON as it is. It appears
  // with U+FFFD in that place, and path_hex spells out the whole path: 6c6f7265 is "lore", then
  // ff, then 2e716574 for ".qet".
  fs::rename(path("content/lore.qet"), path("content/lore\xFF.qet"));
  const RunResult result = run({"which", "--json", "content"});
  EXPECT_EQ(result.status, 0) << result.err;
  const auto doc = nlohmann::json::parse(result.out);
  // Equality covers the set of keys too: path_hex may appear only for the renamed archive, and
  // size only where an entry was found.
  EXPECT_EQ(doc, nlohmann::json::parse(fmt::format(
                     R"({{"namespace": "eor/portal", "file_id": {},
                          "archives": [
                            {{"path": "content/base.qet", "answer": "fallback", "size": {}}},
                            {{"path": "content/lore\ufffd.qet", "path_hex": "{}", "answer": "absent"}},
                            {{"path": "content/patch.qet", "answer": "regular", "size": {}}}],
                          "winner": {{"path": "content/patch.qet", "answer": "regular"}},
                          "skipped": [{{"path": "content/bad.qet", "reason": "Could not open QET archive content/bad.qet: Invalid magic for format: QET"}}]}})",
                     kTableId, base_table().size(), "636f6e74656e742f6c6f7265ff2e716574",
                     patch_table().size())));

  // One item a line, so that a script can also take the arrays line by line.
  const RunResult none = run({"which", "--json", "content/base", "eor/lore", "99"});
  EXPECT_EQ(none.status, 1);
  // Compared as raw text, since parsing would hide the line breaks that matter here. An empty
  // array still breaks after its bracket, as skipped shows, and the file id is a plain number, 99,
  // not the hex form of the text output.
  EXPECT_EQ(none.out,
            "{\"namespace\":\"eor/lore\",\"file_id\":99,\"archives\":[\n"
            "{\"path\":\"content/base.qet\",\"answer\":\"absent\"}\n"
            "],\"winner\":null,\"skipped\":[\n]}\n");
}

}  // namespace
