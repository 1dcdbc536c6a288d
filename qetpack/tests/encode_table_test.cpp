// encode-table, run as the binary: the sources it refuses to overwrite, the poses it warns of, and
// a patch layered on the table a content folder or an archive gives.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive_fixture.h"
#include "content_fixture.h"
#include "qetpack_fixture.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/must.h"

namespace {

namespace fs = std::filesystem;
using qetpack::testing::RunResult;
using qetpack::testing::slurp;
using qetpack::testing::spit;
using quillmoor::dat::QetReader;
using quillmoor::dat::QetWriter;
using quillmoor::testing::must;

class EncodeTable : public qetpack::testing::ArchiveTest {};

TEST_F(EncodeTable, EncodeTableRefusesToOverwriteASourceUnderAnotherName) {
  const std::string source = "[tokens]\nwave\tWave\n";
  spit(path("base.tsv"), source);
  fs::create_hard_link(path("base.tsv"), path("hard.bin"));
  fs::create_symlink("base.tsv", path("soft.bin"));
  for (const char* output : {"hard.bin", "soft.bin"}) {
    const RunResult result = run({"encode-table", "base.tsv", output});
    EXPECT_EQ(result.status, 1) << output;
    EXPECT_EQ(result.err,
              fmt::format("Error: refusing to write {}: it is the source base.tsv\n", output));
    EXPECT_EQ(slurp(path("base.tsv")), source) << output;
  }
}

// A token whose pose the table lacks still encodes, with a warning and a hint when a pose is one
// slip away; 65,535 of them give 20 lines and a count, at once.
TEST_F(EncodeTable, EncodeTableWarnsOfPosesTheTableLacks) {
  spit(path("t.tsv"), "[tokens]\nhi\tWvae\nmoonwalk\tMoonwalk\nwave\tWave\n[poses]\nWave\ta\tb\n");
  const RunResult small = run({"encode-table", "t.tsv", "t.bin"});
  EXPECT_EQ(small.status, 0);
  EXPECT_EQ(small.err,
            "warning: token \"hi\" names pose \"Wvae\", which the table lacks; did you mean "
            "\"Wave\"?\n"
            "warning: token \"moonwalk\" names pose \"Moonwalk\", which the table lacks\n");
  EXPECT_TRUE(fs::exists(path("t.bin")));

  std::string tokens = "[tokens]\n", poses = "[poses]\n";
  for (int i = 0; i < 65535; ++i) {
    tokens += fmt::format("t{:05}\tP{:05}x\n", i, i);
    poses += fmt::format("P{:05}\ta\tb\n", i);
  }
  spit(path("full.tsv"), tokens + poses);
  const RunResult full = run({"encode-table", "full.tsv", "full.bin"});
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(std::count(full.err.begin(), full.err.end(), '\n'), 21);
  EXPECT_TRUE(
      full.err.starts_with("warning: token \"t00000\" names pose \"P00000x\", which the "
                           "table lacks; did you mean \"P00000\"?\n"))
      << full.err.substr(0, 200);
  EXPECT_TRUE(full.err.ends_with("warning: 65515 more tokens name a pose that the table lacks\n"));

  // check's document lists every one.
  spit(path("full.qet"),
       must(QetWriter().add("eor/portal", 0x0E000007, slurp(path("full.bin"))).build()));
  const RunResult check = run({"check", "--json", "full.qet"});
  EXPECT_EQ(check.status, 0);
  const auto doc = nlohmann::json::parse(check.out);
  ASSERT_EQ(doc["warnings"].size(), 65535U);
  EXPECT_EQ(doc["warnings"][65534]["did_you_mean"], "P65534");
}

class EncodeTableOnContent : public qetpack::testing::ContentTest {};

// The modder's loop in one step: a patch file that holds only its change, layered on the table
// mimecat reads, gives the whole table; packed to win, it hides nothing, so which and check are
// quiet about it. Without the base, the same patch hides the rest, and both say so.
TEST_F(EncodeTableOnContent, APatchLayeredOnContentKeepsEveryOtherRow) {
  spit(path("change.tsv"), "[poses]\nWave\tYou wave.\t%n waves cheerfully.\n");
  for (const char* base : {"content", "content/patch.qet", "content/patch"}) {
    const RunResult encoded = run({"encode-table", "-o", "mod.bin", base, "change.tsv"});
    ASSERT_EQ(encoded.status, 0) << base << ": " << encoded.err;
    const RunResult expected = run({"decode-table", "content"});
    const RunResult decoded = run({"decode-table", "mod.bin"});
    std::string want = expected.out;
    const std::string line = "Wave\tYou wave.\t%n waves.\n";
    ASSERT_NE(want.find(line), std::string::npos) << want;
    want.replace(want.find(line), line.size(), "Wave\tYou wave.\t%n waves cheerfully.\n");
    EXPECT_EQ(decoded.out, want) << base;
  }
  ASSERT_EQ(run({"create", "content/00-mod.qet", "eor/portal:0x0E000007=mod.bin"}).status, 0);
  EXPECT_EQ(run({"which", "content"}).out.find("hides"), std::string::npos);
  EXPECT_EQ(run({"check", "--json", "content"}).out.find("hides"), std::string::npos);

  ASSERT_EQ(run({"encode-table", "change.tsv", "only.bin"}).status, 0);
  ASSERT_EQ(run({"create", "content/00-mod.qet", "eor/portal:0x0E000007=only.bin"}).status, 0);
  const std::string hides =
      "00-mod.qet's table hides 3 of patch.qet's 3 tokens and 2 of its 3 poses";
  EXPECT_NE(run({"which", "content"}).out.find("warning: " + hides), std::string::npos);
  EXPECT_NE(run({"check", "content"}).out.find("content: warning: " + hides), std::string::npos);
}

// A name that holds nothing is an archive only where mimecat would find one: a mistyped source
// says so as before.
TEST_F(EncodeTableOnContent, AMissingSourceIsNotLookedForAsContent) {
  const RunResult result = run({"encode-table", "nosuch.tsv", "out.bin"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Error: failed to read nosuch.tsv\n\nCaused by:\n    No such file or directory (os "
            "error 2)\n");
}

}  // namespace
