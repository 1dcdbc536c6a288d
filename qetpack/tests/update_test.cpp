// update, run as the binary: an entry's bytes replaced, how it is stored kept unless told.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>  // fmt::join
#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_testing/must.h"

namespace {

using qetpack::testing::records;
using qetpack::testing::RunResult;
using qetpack::testing::spit;
using quillmoor::testing::must;

class Update : public qetpack::testing::ArchiveTest {};

// A fallback table updated with a plain command stays a fallback: else it would start to win.
TEST_F(Update, TheEntryKeepsHowItWasStoredUnlessToldOtherwise) {
  spit(path("old.bin"), std::string(5000, 'o'));
  spit(path("new.bin"), std::string(5000, 'n'));
  const struct {
    std::vector<std::string> args;  // before and after the entry
    std::string entry;
    bool compressed, fallback;
    std::uint32_t type_id;
  } cases[] = {
      {{}, "ns:1=new.bin", true, true, 5},
      {{}, "ns:1=new.bin,plain,regular,type=6", false, false, 6},
      {{"--level", "9"}, "ns:1=new.bin,regular", true, false, 5},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run({"create", "a.qet", "ns:1=old.bin,zstd,fallback,type=5"}).status, 0);
    std::vector<std::string> args = {"update", "a.qet"};
    args.insert(args.begin() + 1, c.args.begin(), c.args.end());
    args.push_back(c.entry);
    const std::string shown = fmt::format("{}", fmt::join(args, " "));
    const RunResult result = run(args);
    ASSERT_EQ(result.status, 0) << shown << ": " << result.err;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_EQ(entry("a.qet", "ns", 1), std::string(5000, 'n')) << shown;
    const auto record = must(open("a.qet").find_entry({"ns", 1}));
    EXPECT_EQ(record.is_compressed(), c.compressed) << shown;
    EXPECT_EQ(record.is_fallback(), c.fallback) << shown;
    EXPECT_EQ(record.type_id, c.type_id) << shown;
  }
}

// Which record a lookup meets among repeats depends on where they lie; one entry is certain.
TEST_F(Update, AKeyHeldMoreThanOnceBecomesOneEntry) {
  spit(path("a"), "a");
  spit(path("b"), "b");
  spit(path("m.tsv"), "ns\t1\t-\ta\nns\t1\t-\tb\nns\t2\t-\ta\n");
  ASSERT_EQ(run({"create", "--manifest", "m.tsv", "r.qet"}).status, 0);
  const RunResult result = run({"update", "--verbose", "r.qet", "ns:1=b", "ns:2=b"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "replaced ns:0x00000001=b (2 records)\nreplaced ns:0x00000002=b\n");
  EXPECT_EQ(records(open("r.qet")).size(), 2U);
  EXPECT_EQ(entry("r.qet", "ns", 1), "b");
  EXPECT_EQ(entry("r.qet", "ns", 2), "b");
}

}  // namespace
