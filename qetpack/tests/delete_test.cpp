// delete, run as the binary: records and the namespaces they empty removed, the rest kept.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "quillmoor_dat/qet_reader.h"

namespace {

using qetpack::testing::records;
using qetpack::testing::RunResult;
using qetpack::testing::spit;

// Builds small archives with create, runs delete on them through the binary and reopens them to
// see what is left. The checks on d.qet build on one another.
class Delete : public qetpack::testing::ArchiveTest {};

TEST_F(Delete, RemovesEveryRecordOfTheKeysAndTheNamespacesTheyEmpty) {
  spit(path("x"), "x");
  // Key a:1 is listed twice, so one delete must take two records, while the bare c declares a
  // namespace without entries.
  spit(path("m.tsv"), "a\t1\t-\tx\na\t1\t-\tx\na\t2\t-\tx\nb\t1\t-\tx\nc\n");
  ASSERT_EQ(run({"create", "--manifest", "m.tsv", "d.qet"}).status, 0);
  // One id is decimal and the other hex, but the output prints both as eight hex digits.
  const RunResult result = run({"delete", "-v", "d.qet", "a:1", "b:0x1"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "deleted a:0x00000001 (2 records)\ndeleted b:0x00000001\n");
  const auto reader = open("d.qet");
  // c had no entries before and is kept; b lost its only one.
  EXPECT_EQ(reader.namespaces(), (std::vector<std::string>{"a", "c"}));
  ASSERT_EQ(records(reader).size(), 1U);
  EXPECT_EQ(entry("d.qet", "a", 2), "x");

  const RunResult quiet = run({"delete", "-q", "d.qet", "a:2"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out + quiet.err, "");
  EXPECT_EQ(open("d.qet").namespaces(), (std::vector<std::string>{"c"}));

  ASSERT_EQ(run({"create", "e.qet", "a:1=x"}).status, 0);
  // Taking the last record still succeeds and leaves an archive that opens.
  const RunResult emptied = run({"delete", "e.qet", "a:1"});
  ASSERT_EQ(emptied.status, 0) << emptied.err;
  EXPECT_EQ(emptied.err,
            "warning: e.qet holds no entries now, so mimecat skips it; rm removes it\n");
  EXPECT_TRUE(open("e.qet").namespaces().empty());
}

}  // namespace
