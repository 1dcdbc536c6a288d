// encode-table, run as the binary: the sources it refuses to overwrite and the poses it warns of.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive_fixture.h"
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

// Feeds small text tables to encode-table and checks its messages, its status and the files it
// leaves. In that text, [tokens] maps a token to a pose and [poses] gives a pose its two texts. A
// refused output ends with status 1, while warnings leave the status at 0 and the table written,
// which lets the large table go on into an archive for check.
class EncodeTable : public qetpack::testing::ArchiveTest {};

TEST_F(EncodeTable, EncodeTableRefusesToOverwriteASourceUnderAnotherName) {
  const std::string source = "[tokens]\nwave\tWave\n";
  spit(path("base.tsv"), source);
  // Both names lead to the bytes of base.tsv, so comparing paths as strings would miss that the
  // output is the source.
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
  // Wvae is Wave with two neighbouring letters swapped and earns a hint, Moonwalk is near nothing,
  // and wave finds its pose.
  spit(path("t.tsv"), "[tokens]\nhi\tWvae\nmoonwalk\tMoonwalk\nwave\tWave\n[poses]\nWave\ta\tb\n");
  const RunResult small = run({"encode-table", "t.tsv", "t.bin"});
  EXPECT_EQ(small.status, 0);
  EXPECT_EQ(small.err,
            "warning: token \"hi\" names pose \"Wvae\", which the table lacks; did you mean "
            "\"Wave\"?\n"
            "warning: token \"moonwalk\" names pose \"Moonwalk\", which the table lacks\n");
  EXPECT_TRUE(fs::exists(path("t.bin")));

  std::string tokens = "[tokens]\n", poses = "[poses]\n";
  // Each token names its pose with an x too many, such as P00000x for P00000, so all 65,535 are
  // missing by one letter.
  for (int i = 0; i < 65535; ++i) {
    tokens += fmt::format("t{:05}\tP{:05}x\n", i, i);
    poses += fmt::format("P{:05}\ta\tb\n", i);
  }
  spit(path("full.tsv"), tokens + poses);
  const RunResult full = run({"encode-table", "full.tsv", "full.bin"});
  EXPECT_EQ(full.status, 0);
  // Twenty warnings and the closing count make 21 lines, and 65,535 - 20 leaves the 65,515 of that
  // count.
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
  // Index 65534 is the last warning, far beyond the twenty printed above, and it still carries its
  // hint.
  EXPECT_EQ(doc["warnings"][65534]["did_you_mean"], "P65534");
}

}  // namespace
