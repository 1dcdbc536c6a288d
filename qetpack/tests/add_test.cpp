// add, run as the binary: new entries beside the old ones, stored as create stores them.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_testing/must.h"

namespace {

namespace fs = std::filesystem;
using qetpack::testing::names_in;
using qetpack::testing::RunResult;
using qetpack::testing::spit;
using quillmoor::testing::must;

class Add : public qetpack::testing::ArchiveTest {};

TEST_F(Add, StoresTheEntriesGivenAndKeepsTheArchivesMode) {
  spit(path("old.txt"), "old");
  spit(path("new.txt"), "new");
  spit(path("listed.txt"), "from the manifest");
  // The columns are namespace, file id, flags and input file. The fallback flag is looked for in
  // the stored record below.
  spit(path("m.tsv"), "more\t3\tzstd,fallback\tlisted.txt\n");
  ASSERT_EQ(run({"create", "a.qet", "eor/portal:1=old.txt"}).status, 0);
  // Mode 0640 differs from the 0644 a new file gets under the common umask 022, so an archive
  // written anew without taking over the old mode would fail the check below.
  fs::permissions(path("a.qet"),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  const RunResult result =
      run({"add", "-v", "--compress", "--manifest", "m.tsv", "a", "eor/portal:2=new.txt"});
  ASSERT_EQ(result.status, 0) << result.err;
  // A name that names nothing was the archive with .qet, and the listing follows the arguments.
  EXPECT_EQ(result.out,
            "added eor/portal:0x00000002=new.txt\nadded more:0x00000003=./listed.txt\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(fs::status(path("a.qet")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entry("a.qet", "eor/portal", 1), "old");
  EXPECT_EQ(entry("a.qet", "eor/portal", 2), "new");
  EXPECT_EQ(entry("a.qet", "more", 3), "from the manifest");
  const auto reader = open("a.qet");
  // The old entry was created without compression and stays so: --compress concerns the entries
  // being added, not those already held.
  EXPECT_FALSE(must(reader.find_entry({"eor/portal", 1})).is_compressed());
  EXPECT_TRUE(must(reader.find_entry({"eor/portal", 2})).is_compressed());  // --compress
  EXPECT_TRUE(must(reader.find_entry({"more", 3})).is_fallback());
  // The exact list shows two things: no temporary file is left in the folder, and the name "a" did
  // not produce a second archive beside a.qet.
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{"a.qet", "listed.txt", "m.tsv", "new.txt", "old.txt"}));
}

}  // namespace
