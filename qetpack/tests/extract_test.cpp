// extract, run as the binary: what it writes, where, and what it refuses; binary output and
// standard input as every writing verb takes them.
#include <fcntl.h>
#include <sys/stat.h>  // mkfifo
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "qetpack_fixture.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/child_process.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/qet_archive_builder.h"

namespace {

namespace fs = std::filesystem;
using qetpack::testing::names_in;
using qetpack::testing::RunResult;
using qetpack::testing::slurp;
using qetpack::testing::spit;
using quillmoor::dat::QetReader;
using quillmoor::dat::QetWriter;
using quillmoor::testing::Invocation;
using quillmoor::testing::must;
using EntryInfo = QetReader::EntryInfo;
using qetpack::testing::noise;
using qetpack::testing::records;

// Runs extract on archives built by QetWriter or create and checks the files, messages and exit
// status. Given a namespace and an id it delivers one entry's bytes, and with --all it writes a
// tree of files plus .manifest.tsv, from which create can rebuild an archive. Some archives are
// damaged on purpose, to see which record is reported and what is left on disk. Others are
// extracted into folders where links, a FIFO or the archive itself already occupy an output path.
// Checks that need a terminal are skipped where no pseudo-terminal can be opened.
class Extract : public qetpack::testing::ArchiveTest {};

TEST_F(Extract, ExtractAllThenCreateFromTheManifestGivesTheSameArchive) {
  // The labels would climb out of the folder, hide a file or meet another path if they were used
  // as they stand. The type, storage and flag bits of the second entry and the unused namespace at
  // the end do not show in the files' bytes, so they have to come back through the manifest.
  QetWriter w;
  w.add("eor/portal", 0x0E000007, noise(100) + std::string(4000, 'r'),
        {.compress = true, .fallback = true})
      .add("eor/portal", 1, "motd\n", {.type_id = 9, .storage_id = 3, .ignored_flags = 0x80})
      .add("dup", 1, "first")
      .add("dup", 1, "second")  // lookups serve one; the copy keeps all, in this order
      .add("dup", 1, "third")
      .add("../up", 2, "climbs")
      .add(".hidden/x", 3, "dot")
      .add("a//b", 4, "empty part")
      .add("50%", 5, "percent")
      .add("#hash", 6, "hash")  // a manifest line starting with '#' would be a comment
      .add("dup/0x00000001.2", 7, "meets the repeated key's file")
      .add("x", 1, "file")
      .add("x/0x00000001", 8, "meets the file x/0x00000001")
      .add("eor/CON.", 9, "a device on Windows, and its dot dropped")
      .add_namespace("eor/unused");
  spit(path("orig.qet"), must(w.build()));

  const RunResult extracted = run({"extract", "--all", "-C", "out", "orig.qet"});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  // Nothing but out has appeared beside the archive, so ../up did not climb.
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"orig.qet", "out"}));
  // Awkward characters become %XX: a leading dot is %2E, a percent sign %25, and an empty part
  // turns into a lone %. Repeats of a key get .2 and .3 in their order. Where a namespace part
  // would meet a file of that name, its first character is escaped, so the folder
  // dup/%30x00000001.2 can stand beside the file dup/0x00000001.2.
  const std::pair<const char*, const char*> files[] = {
      {"out/%2E%2E/up/0x00000002", "climbs"},
      {"out/%2Ehidden/x/0x00000003", "dot"},
      {"out/a/%/b/0x00000004", "empty part"},
      {"out/50%25/0x00000005", "percent"},
      {"out/dup/0x00000001", "first"},
      {"out/dup/0x00000001.2", "second"},
      {"out/dup/0x00000001.3", "third"},
      {"out/eor/portal/0x00000001", "motd\n"},
      {"out/#hash/0x00000006", "hash"},
      {"out/dup/%30x00000001.2/0x00000007", "meets the repeated key's file"},
      {"out/x/0x00000001", "file"},
      {"out/x/%30x00000001/0x00000008", "meets the file x/0x00000001"},
      {"out/eor/%43ON%2E/0x00000009", "a device on Windows, and its dot dropped"},
  };
  for (const auto& [file, bytes] : files) EXPECT_EQ(slurp(path(file)), bytes) << file;

  const RunResult created = run({"create", "--manifest", "out/.manifest.tsv", "copy.qet"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(run({"list", "--json", "copy.qet"}).out, run({"list", "--json", "orig.qet"}).out);
  const QetReader orig = open("orig.qet"), copy = open("copy.qet");
  const std::vector<EntryInfo> a = records(orig), b = records(copy);
  ASSERT_EQ(a.size(), b.size());
  // Records are compared by position, since a lookup by key could not tell whether the three dup:1
  // records had changed places.
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].namespace_bytes, b[i].namespace_bytes) << i;
    EXPECT_EQ(a[i].file_id, b[i].file_id) << i;
    EXPECT_EQ(a[i].flags, b[i].flags) << i;
    EXPECT_EQ(a[i].type_id, b[i].type_id) << i;
    EXPECT_EQ(a[i].storage_id, b[i].storage_id) << i;
    EXPECT_EQ(orig.read_entry(a[i])->as_chars(), copy.read_entry(b[i])->as_chars()) << i;
  }
  // eor/unused has no record, so the loop above cannot notice its loss.
  EXPECT_EQ(copy.namespaces(), orig.namespaces());
}

TEST_F(Extract, ExtractWritesWhereItIsToldAndNotToATerminal) {
  spit(path("e.bin"), "entry bytes");
  ASSERT_EQ(run({"create", "a.qet", "ns:1=e.bin"}).status, 0);
  const std::string archive = slurp(path("a.qet"));

  const RunResult to_file = run({"extract", "-o", "got.bin", "a", "ns", "1"});  // .qet left out
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(slurp(path("got.bin")), "entry bytes");

  // Here the output is the very file being read, and the bytes saved above show that the refusal
  // comes before anything is written to it.
  const RunResult onto_archive = run({"extract", "a.qet", "ns", "1", "-o", "a.qet"});
  EXPECT_EQ(onto_archive.status, 1);
  EXPECT_EQ(onto_archive.err, "Error: refusing to write a.qet: it is the archive a.qet\n");
  EXPECT_EQ(slurp(path("a.qet")), archive);

  // The skip stands after the file checks, so those still run where there is no pseudo-terminal.
  if (!quillmoor::testing::can_open_terminal()) GTEST_SKIP() << "no pseudo-terminal";
  Invocation terminal{{"extract", "a.qet", "ns", "1"}};
  terminal.stdout_to = quillmoor::testing::ChildStdout::Terminal;
  const RunResult refused = run(terminal);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(
      refused.err,
      "Error: refusing to write an entry's bytes to a terminal; give -o FILE, or -o - to write them here "
      "anyway\n");
  terminal.args = {"extract", "--output=-", "a.qet", "ns", "1"};
  EXPECT_EQ(run(terminal).status, 0);
}

// Binary output reaches a terminal only when -o - asks for it, whichever command writes it.
TEST_F(Extract, BinaryOutputRefusesATerminalUnlessAsked) {
  if (!quillmoor::testing::can_open_terminal()) GTEST_SKIP() << "no pseudo-terminal";
  spit(path("e.bin"), "entry bytes");
  spit(path("t.tsv"), "[tokens]\nwave\tWave\n");
  struct Case {
    std::vector<std::string> refused;
    std::vector<std::string> asked;
    std::string what;
  };
  // A plain - in the output's place means standard output but does not count as consent: only -o -
  // or --output=- does.
  const Case cases[] = {
      {{"create", "-", "ns:1=e.bin"}, {"create", "-o", "-", "ns:1=e.bin"}, "an archive"},
      {{"encode-table", "t.tsv", "-"}, {"encode-table", "--output=-", "t.tsv"}, "a table"},
  };
  for (const Case& c : cases) {
    Invocation terminal{c.refused};
    terminal.stdout_to = quillmoor::testing::ChildStdout::Terminal;
    const RunResult refused = run(terminal);
    EXPECT_EQ(refused.status, 1) << c.what;
    EXPECT_EQ(refused.err,
              fmt::format("Error: refusing to write {} to a terminal; give -o FILE, or -o - to "
                          "write it here anyway\n",
                          c.what));
    terminal.args = c.asked;
    const RunResult asked = run(terminal);
    EXPECT_EQ(asked.status, 0) << c.what << ": " << asked.err;
  }
}

TEST_F(Extract, DashIsStandardInputOrOutput) {
  spit(path("e.bin"), "entry");
  ASSERT_EQ(run({"create", "file.qet", "ns:1=e.bin"}).status, 0);
  // Two separate runs of create must give identical bytes, so nothing in the archive may depend on
  // the output's name or the time of the run.
  const RunResult to_stdout = run({"create", "-", "ns:1=e.bin"});
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, slurp(path("file.qet")));

  // The listing has to be the same from a pipe and from a file, so it cannot contain the archive's
  // name.
  Invocation listed{{"list", "-"}};
  listed.stdin_bytes = slurp(path("file.qet"));
  EXPECT_EQ(run(listed).out, run({"list", "file.qet"}).out);
  Invocation extracted{{"extract", "-", "ns", "1"}};
  extracted.stdin_bytes = slurp(path("file.qet"));
  EXPECT_EQ(run(extracted).out, "entry");

  spit(path("t.tsv"), "[tokens]\nwave\tWave\n");
  ASSERT_EQ(run({"encode-table", "t.tsv", "t.bin"}).status, 0);
  // The first - is the source and the second the output.
  Invocation encoded{{"encode-table", "-", "-"}};
  encoded.stdin_bytes = slurp(path("t.tsv"));
  EXPECT_EQ(run(encoded).out, slurp(path("t.bin")));
}

// A folder prepared by someone else must not redirect what extraction writes.
TEST_F(Extract, ExtractAllNeverWritesThroughLinksInItsFolder) {
  QetWriter w;
  w.add("eor/portal", 0x0E000007, "table").add("x", 1, "entry");
  spit(path("a.qet"), must(w.build()));
  fs::create_directories(path("outside"));
  spit(path("outside/target"), "precious");

  fs::create_directories(path("out/eor/portal"));
  // The first link leads to an existing file, which must keep its text. The manifest's link leads
  // to a name that does not exist, and an ordinary open with creation would make that file in
  // outside.
  fs::create_symlink(path("outside/target"), path("out/eor/portal/0x0E000007"));
  fs::create_symlink(path("outside/manifest"), path("out/.manifest.tsv"));
  fs::create_directories(path("out/x"));
  ASSERT_EQ(::mkfifo(path("out/x/0x00000001").c_str(), 0600), 0);  // opening it would block
  const RunResult extracted = run({"extract", "--all", "-C", "out", "a.qet"});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(slurp(path("out/eor/portal/0x0E000007")), "table");
  EXPECT_EQ(slurp(path("out/x/0x00000001")), "entry");
  // symlink_status looks at the name itself, so a link left in place fails here even if it leads
  // to a regular file.
  for (const char* file : {"out/eor/portal/0x0E000007", "out/.manifest.tsv", "out/x/0x00000001"})
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path(file)))) << file;

  fs::create_directories(path("linked"));
  // A linked folder is refused, not replaced as a linked file is: through it,
  // eor/portal/0x0E000007 would land in outside/portal.
  fs::create_directory_symlink(path("outside"), path("linked/eor"));
  const RunResult refused = run({"extract", "--all", "-C", "linked", "a.qet"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(
      refused.err,
      "Error: failed to write linked/eor/portal/0x0E000007\n\nCaused by:\n    linked/eor is a "
      "symbolic link; links inside the folder are never followed\n");
  // target must still be alone here, which covers both the manifest's link and the linked folder.
  EXPECT_EQ(names_in(path("outside")), std::vector<std::string>{"target"});
  EXPECT_EQ(slurp(path("outside/target")), "precious");
}

// Entries are written on several threads; the damage reported is the first in the index, and no
// manifest claims a tree that is not whole.
TEST_F(Extract, ExtractAllReportsTheFirstDamagedRecordWhateverTheThreads) {
  // Records 0 and 1 run at once on two threads: the small one fails first, the large one is
  // reported.
  {
    std::string large;
    for (int i = 0; large.size() < (32 << 20); ++i) large += fmt::format("line {} of many\n", i);
    QetWriter w;
    w.add("ns", 1, large, {.compress = true});
    w.add("ns", 2, noise(5000), {.compress = true});
    quillmoor::testing::QetArchiveBuilder archive(w);
    spit(path("first.qet"), archive.bytes());
    std::uint32_t stored = 0;
    // The stored size is needed to cut one byte from it, so the intact archive is written and read
    // once first. The check for 0 keeps the size of the first record only.
    ASSERT_TRUE(open("first.qet").for_each_entry([&](const EntryInfo& entry) {
      if (stored == 0) stored = entry.comp_size;
      return true;
    }));
    // Its last byte cut off: found only once the rest is decoded.
    archive.set_entry_comp_size(0, stored - 1);
    // The index now gives record 1 a size of 1, which cannot fit the data made from noise(5000).
    archive.set_entry_size(1, 1);
    spit(path("first.qet"), archive.bytes());
    // Two threads may finish in a different order each time, so that setting runs three times,
    // while one job gives the sequential result to match.
    for (const char* jobs : {"1", "2", "2", "2"}) {
      fs::remove_all(path("out"));
      const RunResult result = run({"extract", "--all", "-j", jobs, "-C", "out", "first.qet"});
      EXPECT_EQ(result.status, 1) << jobs;
      EXPECT_EQ(result.err,
                "Error: failed to extract ns:0x00000001 (record 0) from first.qet\n\nCaused by:\n"
                "    Failed to recover compressed file 00000001\n")
          << jobs;
    }
  }

  QetWriter w;
  for (std::uint32_t id = 1; id <= 40; ++id) w.add("ns", id, noise(5000 + id), {.compress = true});
  quillmoor::testing::QetArchiveBuilder archive(w);
  // The setter counts records from 0 and the ids start at 1, so records 9 and 30 hold ids 10 and
  // 31. This is why the message pairs record 9 with 0x0000000A.
  archive.set_entry_size(9, 1);
  archive.set_entry_size(30, 1);
  spit(path("a.qet"), archive.bytes());
  for (const char* jobs : {"1", "2", "4"}) {
    fs::remove_all(path("out"));
    const RunResult result = run({"extract", "--all", "-j", jobs, "-C", "out", "a.qet"});
    EXPECT_EQ(result.status, 1) << jobs;
    EXPECT_EQ(result.err,
              "Error: failed to extract ns:0x0000000A (record 9) from a.qet\n\nCaused by:\n    "
              "Failed to recover compressed file 0000000A\n")
        << jobs;
    // The damaged entry must leave no file behind, not even a partial one. What became of the
    // other entries is not checked.
    EXPECT_FALSE(fs::exists(path("out/ns/0x0000000A"))) << jobs;
    EXPECT_FALSE(fs::exists(path("out/.manifest.tsv"))) << jobs;
  }
}

// Large entries are written a frame at a time, the frames of several entries taken in turn by
// the threads: each file whole, and a damaged frame fails its own record, the first reported.
TEST_F(Extract, ExtractAllWritesLargeEntriesAFrameAtATime) {
  std::string text;
  for (int i = 0; text.size() < (5 << 20); ++i) text += fmt::format("line {} of many\n", i);
  QetWriter w;
  // Each large entry starts one byte later in the text than the one before, so the three files
  // differ throughout and a frame written into the wrong file would show. The small entry shares
  // the run with them.
  for (std::uint32_t id = 1; id <= 3; ++id) w.add("ns", id, text.substr(id), {.compress = true});
  w.add("ns", 4, "small", {.compress = true});
  quillmoor::testing::QetArchiveBuilder archive(w);
  spit(path("a.qet"), archive.bytes());
  for (const char* jobs : {"1", "2", "4"}) {
    // Without a fresh folder, files from the previous job count could pass for the output of this
    // one.
    fs::remove_all(path("out"));
    const RunResult result = run({"extract", "--all", "-j", jobs, "-C", "out", "a.qet"});
    ASSERT_EQ(result.status, 0) << result.err;
    for (std::uint32_t id = 1; id <= 3; ++id)
      EXPECT_EQ(slurp(path(fmt::format("out/ns/0x{:08X}", id))), text.substr(id)) << jobs;
    EXPECT_EQ(slurp(path("out/ns/0x00000004")), "small") << jobs;
  }
  // Entries whose frames wait their turn hold their files too: a low descriptor limit waits.
  fs::remove_all(path("out"));
  Invocation limited{{"extract", "--all", "-j", "16", "-C", "out", "a.qet"}};
  // Three of the ten descriptors go to the standard streams, so the archive and the files of
  // sixteen jobs have to share the seven that remain.
  limited.limits = {{RLIMIT_NOFILE, rlimit{10, 10}}};
  const RunResult result = run(limited);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(slurp(path("out/ns/0x00000003")), text.substr(3));

  // The last frame of record 0 and the first of record 1 made undecodable.
  std::string bytes = archive.bytes();
  const QetReader reader = open("a.qet");
  const std::vector<EntryInfo> entries = records(reader);
  // Overwrites 64 bytes of one stored piece, starting 16 bytes into it. stored_at counts from the
  // start of the entry's data, so entry.offset is added to reach the place in the archive. As many
  // bytes go in as come out, which keeps the offsets in the index valid.
  const auto damage = [&](const EntryInfo& entry, bool last) {
    const auto pieces = must(reader.entry_pieces(entry, 1 << 20, 16));
    // With a single piece, front and back would be the same frame and the two kinds of damage
    // could not be told apart. A failed ASSERT leaves only this lambda, not the test.
    ASSERT_EQ(pieces.size(), 2u);
    const auto& piece = last ? pieces.back() : pieces.front();
    bytes.replace(entry.offset + piece.stored_at + 16, 64, 64, '\xFF');
  };
  // Record 0 breaks in its last frame and record 1 in its first, so the later record can fail
  // sooner. The message must name record 0 all the same.
  damage(entries[0], true);
  damage(entries[1], false);
  spit(path("a.qet"), bytes);
  for (const char* jobs : {"1", "2", "4"}) {
    fs::remove_all(path("out"));
    const RunResult result = run({"extract", "--all", "-j", jobs, "-C", "out", "a.qet"});
    EXPECT_EQ(result.status, 1) << jobs;
    EXPECT_EQ(result.err,
              "Error: failed to extract ns:0x00000001 (record 0) from a.qet\n\nCaused by:\n"
              "    Failed to recover compressed file 00000001\n")
        << jobs;
    EXPECT_FALSE(fs::exists(path("out/ns/0x00000001"))) << jobs;
    // Record 1 is damaged as well, so its file must be gone too, although the message says nothing
    // of it.
    EXPECT_FALSE(fs::exists(path("out/ns/0x00000002"))) << jobs;
    EXPECT_FALSE(fs::exists(path("out/.manifest.tsv"))) << jobs;
  }
}

// Every queued entry holds its file open: under a low descriptor limit the walk waits for the
// threads to close theirs instead of failing with EMFILE.
TEST_F(Extract, ExtractAllFitsALowDescriptorLimit) {
  QetWriter w;
  // Odd ids go to a and even ones to b, twenty each. Id 40 is 0x28, so the check below reads
  // out/b/0x00000028 and expects noise(200'040).
  for (std::uint32_t id = 1; id <= 40; ++id)
    w.add(id % 2 ? "a" : "b", id, noise(200'000 + id), {.compress = true});
  spit(path("a.qet"), must(w.build()));
  Invocation limited{{"extract", "--all", "-j", "16", "-C", "out", "a.qet"}};
  // Twelve descriptors are fewer than the sixteen jobs and far fewer than the forty entries, so
  // the run can finish only if files are closed before more are opened.
  limited.limits = {{RLIMIT_NOFILE, rlimit{12, 12}}};
  const RunResult result = run(limited);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(slurp(path("out/b/0x00000028")), noise(200'040));
  EXPECT_EQ(names_in(path("out/a")).size(), 20U);
}

// An archive lying in the folder at an entry's path or the manifest's, under any name, would be
// replaced by what is written there; a link there is replaced itself and leaves the archive be.
TEST_F(Extract, ExtractAllRefusesToOverwriteItsOwnArchive) {
  spit(path("one"), "one");
  spit(path("two"), "two");
  ASSERT_EQ(run({"create", "a.qet", "ns:1=one", "ns:2=two"}).status, 0);
  const std::string archive = slurp(path("a.qet"));
  fs::create_directories(path("out/ns"));
  // The copy lies exactly where entry ns:2 would be written, and the run below reads this copy as
  // its archive.
  fs::copy_file(path("a.qet"), path("out/ns/0x00000002"));
  const RunResult inside = run({"extract", "--all", "-C", "out", "out/ns/0x00000002"});
  EXPECT_EQ(inside.status, 1);
  EXPECT_EQ(inside.err,
            "Error: refusing to write out/ns/0x00000002: it is the archive out/ns/0x00000002\n");
  EXPECT_EQ(slurp(path("out/ns/0x00000002")), archive);

  fs::remove_all(path("out"));
  fs::create_directories(path("out"));
  // A hard link is the archive under a second name, so comparing paths would not find the clash.
  // The message gives both names, the one to be written and the one on the command line.
  fs::create_hard_link(path("a.qet"), path("out/.manifest.tsv"));
  const RunResult at_manifest = run({"extract", "--all", "-C", "out", "a.qet"});
  EXPECT_EQ(at_manifest.status, 1);
  EXPECT_EQ(at_manifest.err,
            "Error: refusing to write out/.manifest.tsv: it is the archive a.qet\n");
  EXPECT_EQ(slurp(path("out/.manifest.tsv")), archive);

  fs::remove_all(path("out"));
  fs::create_directories(path("out/ns"));
  // The same clash at an entry's path: ns:1 would be written over the archive's second name.
  fs::create_hard_link(path("a.qet"), path("out/ns/0x00000001"));
  const RunResult linked = run({"extract", "--all", "-C", "out", "a.qet"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.err, "Error: refusing to write out/ns/0x00000001: it is the archive a.qet\n");
  EXPECT_EQ(slurp(path("a.qet")), archive);

  fs::remove_all(path("out"));
  fs::create_directories(path("out/ns"));
  // A relative link is resolved from its own folder, so from out/ns the two steps up lead to a.qet
  // in the test folder.
  fs::create_symlink("../../a.qet", path("out/ns/0x00000001"));
  const RunResult through_link = run({"extract", "--all", "-C", "out", "a.qet"});
  EXPECT_EQ(through_link.status, 0) << through_link.err;
  EXPECT_EQ(slurp(path("a.qet")), archive);
  EXPECT_FALSE(fs::is_symlink(path("out/ns/0x00000001")));
}

// Without -C the current folder is the folder, under the same rules: its links are replaced, not
// followed, and the archive is never an entry's file.
TEST_F(Extract, ExtractAllWithoutAFolderWritesIntoTheCurrentOne) {
  QetWriter w;
  w.add("ns", 1, "one").add("x", 1, "entry");
  spit(path("a.qet"), must(w.build()));
  fs::create_directories(path("outside"));
  spit(path("outside/target"), "precious");
  fs::create_directories(path("x"));
  // The link is planted at the path of entry x:1, relative to the folder the command runs in.
  fs::create_symlink(path("outside/target"), path("x/0x00000001"));
  const RunResult extracted = run({"extract", "--all", "a.qet"});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(slurp(path("ns/0x00000001")), "one");
  EXPECT_EQ(slurp(path("x/0x00000001")), "entry");
  EXPECT_FALSE(fs::is_symlink(path("x/0x00000001")));
  EXPECT_EQ(slurp(path("outside/target")), "precious");
  ASSERT_EQ(run({"extract", "--all", "-C", "again", "a.qet"}).status, 0);
  // The run without -C and the one into again must give the same manifest, so its text cannot
  // depend on the folder it was written to.
  EXPECT_EQ(slurp(path(".manifest.tsv")), slurp(path("again/.manifest.tsv")));

  // The earlier run left a file at ns/0x00000001. Clearing the folder makes room for the archive
  // itself at the path of its own entry ns:1.
  fs::remove_all(path("ns"));
  fs::create_directories(path("ns"));
  fs::rename(path("a.qet"), path("ns/0x00000001"));
  const RunResult own = run({"extract", "--all", "ns/0x00000001"});
  EXPECT_EQ(own.status, 1);
  EXPECT_EQ(own.err, "Error: refusing to write ns/0x00000001: it is the archive ns/0x00000001\n");
}

// -v names each file on standard output, as messages show it; the folder written is the same.
TEST_F(Extract, ExtractAllVerboseNamesEachFileWritten) {
  QetWriter w;
  w.add("ns", 1, "one").add("eor/portal", 7, "seven").add_namespace("empty");
  spit(path("a.qet"), must(w.build()));
  // This run without -v supplies the manifest that the cases below are compared with, so neither
  // -v nor -q may change what is written.
  ASSERT_EQ(run({"extract", "--all", "-C", "plain", "a.qet"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string folder;
    std::string out;
  };
  // A trailing slash on the folder is not doubled, and without -C the names have no ./ in front.
  // The lines come in namespace order, not in the order of adding, and the namespace without
  // entries gives none.
  const std::vector<Case> cases = {
      {{"-v", "-C", "out"}, "out", "out/eor/portal/0x00000007\nout/ns/0x00000001\n"},
      {{"--verbose", "-C", "out/"}, "out", "out/eor/portal/0x00000007\nout/ns/0x00000001\n"},
      {{"-v"}, ".", "eor/portal/0x00000007\nns/0x00000001\n"},
      {{"-q", "-C", "out"}, "out", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"extract", "--all"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.emplace_back("a.qet");
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 0) << c.args[0] << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.args[0];
    EXPECT_EQ(result.err, "") << c.args[0];
    EXPECT_EQ(slurp(path(c.folder) / ".manifest.tsv"), slurp(path("plain/.manifest.tsv")));
    EXPECT_EQ(slurp(path(c.folder) / "ns/0x00000001"), "one");
    // Otherwise a later case could pass on the files of an earlier one. The case without -C leaves
    // its tree in the test folder itself, which the last case does not read.
    fs::remove_all(path("out"));
  }
}

// A namespace is the archive's text: its control bytes become %XX in the tree, and -v shows the
// paths it wrote, so that a name can neither send the terminal commands nor pass for two lines.
TEST_F(Extract, ExtractAllVerboseEscapesTheArchivesNames) {
  QetWriter w;
  // The hex escape ends at [, which is no hex digit, so the label is ESC followed by [2J, the
  // sequence that clears a terminal's screen. Only the control byte is escaped, and the printable
  // rest stays as it is.
  w.add("e\x1b[2J", 1, "one").add("a\nb", 2, "two");
  spit(path("a.qet"), must(w.build()));
  const RunResult result = run({"extract", "--all", "-v", "-C", "out", "a.qet"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "out/a%0Ab/0x00000002\nout/e%1B[2J/0x00000001\n");
  EXPECT_EQ(slurp(path("out/e%1B[2J/0x00000001")), "one");
}

// Standard input redirected from the archive is the archive too, for -o and for --all.
TEST_F(Extract, ExtractRefusesToOverwriteTheArchiveGivenAsStandardInput) {
  spit(path("one"), "one");
  ASSERT_EQ(run({"create", "a.qet", "ns:1=one"}).status, 0);
  const std::string archive = slurp(path("a.qet"));
  const std::vector<std::vector<std::string>> cases = {
      {"extract", "-", "ns", "1", "-o", "a.qet"},
      {"extract", "--all", "-C", ".", "-"},
  };
  fs::create_directories(path("ns"));
  // Extracting everything into the current folder would write entry ns:1 at this path, so the
  // archive is placed there under a second name.
  fs::create_hard_link(path("a.qet"), path("ns/0x00000001"));
  for (const auto& args : cases) {
    // The child is started by hand because its standard input has to be the archive file itself.
    // Bytes passed through stdin_bytes would have no tie to that file, and there would be nothing
    // to recognise.
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int archive_fd = ::open(path("a.qet").c_str(), O_RDONLY);
      const int null_fd = ::open("/dev/null", O_WRONLY);
      // A failed step ends the child with 126 and a failed execv with 127, so neither can pass for
      // the 1 of a refusal. _exit skips the exit handlers and output buffers copied from the test
      // process.
      if (archive_fd < 0 || null_fd < 0 || ::dup2(archive_fd, STDIN_FILENO) < 0 ||
          ::dup2(null_fd, STDERR_FILENO) < 0 || ::chdir(dir_.c_str()) != 0) {
        ::_exit(126);
      }
      // execv wants pointers to non-const characters and a null at the end. The strings are not
      // copied, so args must live until the call.
      std::vector<char*> argv{const_cast<char*>("qetpack")};
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(QETPACK_PATH, argv.data());
      ::_exit(127);
    }
    // Should the wait fail, 0 reads as an exit with status 0, which the check below does not
    // accept.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << args[1] << " " << status;
    EXPECT_EQ(slurp(path("a.qet")), archive) << args[1];
    // Both names are read because replacing one would leave the other untouched: a.qet could still
    // be whole while ns/0x00000001 held the entry.
    EXPECT_EQ(slurp(path("ns/0x00000001")), archive) << args[1];
  }
}

}  // namespace

// Patterns choose what --all writes; the manifest lists just that, so that create reads it back
// into an archive of those entries. A pattern that matches nothing writes nothing.
TEST_F(Extract, ExtractAllWritesOnlyWhatThePatternsChoose) {
  spit(path("a.qet"), must(QetWriter()
                               .add("eor/portal", 0x0E000007, "seven", {.compress = true})
                               .add("eor/portal", 0x0E000010, "sixteen")
                               .add("50%", 1, "percent")
                               .add_namespace("eor/unused")
                               .build()));
  // Patterns are matched against names as the tree spells them, so the namespace 50% is asked for
  // as 50%25. *7 takes 0x0E000007 and leaves 0x0E000010.
  const RunResult extracted =
      run({"extract", "--all", "-C", "out", "a.qet", "eor/portal/*7", "50%25/*"});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(names_in(dir_ / "out" / "eor"), (std::vector<std::string>{"portal"}));
  EXPECT_EQ(names_in(dir_ / "out" / "eor" / "portal"), (std::vector<std::string>{"0x0E000007"}));
  EXPECT_EQ(slurp(dir_ / "out" / "50%25" / "0x00000001"), "percent");
  ASSERT_EQ(run({"create", "--manifest", "out/.manifest.tsv", "copy.qet"}).status, 0);
  const RunResult listed = run({"list", "copy.qet"});
  // Cutting the text before the table's heading leaves the summary. eor/unused is missing from it,
  // as no pattern chose that namespace.
  EXPECT_EQ(listed.out.substr(0, listed.out.find("  NAMESPACE")),
            "namespaces: 2\n  50%\n  eor/portal\nentries: 2\n");
  // The 5 is the length of "seven", so the entry kept its size on the way through the manifest.
  EXPECT_NE(listed.out.find("0x0E000007           5"), std::string::npos) << listed.out;

  // One pattern without a match fails the whole run even beside a broad one such as *, and it does
  // so before the folder is created.
  const RunResult none = run({"extract", "--all", "-C", "none", "a.qet", "*", "eor/unused/*"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no entry of a.qet matches 'eor/unused/*'"), std::string::npos)
      << none.err;
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}
