// Runs the qetpack binary and checks its output, its files and its exit status.
#include <fcntl.h>
#include <sys/stat.h>  // mkfifo
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>  // fmt::join
#include <gtest/gtest.h>

#include "qetpack_fixture.h"
#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/must.h"

namespace {

namespace fs = std::filesystem;

using qetpack::testing::RunResult;
using qetpack::testing::slurp;
using qetpack::testing::spit;
using quillmoor::dat::FileDescriptor;
using quillmoor::testing::Invocation;

class Qetpack : public qetpack::testing::QetpackTest {};

// Packs four files, compares the listing with the archive's own records and extracts each entry
// again. The inputs are chosen so that every stage has an edge case to carry through.
TEST_F(Qetpack, CreateListExtractRoundTrip) {
  struct Input {
    // Ids appear as hex with 0x and 0X and as decimal, and flags in several combinations.
    const char* arg;  // as typed after the output name
    const char* file;
    std::string bytes;
  };
  // The first file is 3000 + 4 = 3004 bytes and compresses well. The blob is built with an
  // explicit length, because its first byte is NUL and would end a plain literal. The last file is
  // empty.
  const std::vector<Input> inputs = {
      {"eor/portal:0x0E000007=table.bin,zstd,fallback", "table.bin",
       std::string(3000, 'x') + "tail"},
      {"eor/portal:0x0E000001=motd.txt", "motd.txt", "fair winds\n"},
      {"eor/lore:16=blob.bin,level=19", "blob.bin", std::string("\0\x01\x02\xFF", 4)},
      {"eor/lore:0X10000002=empty.bin,fallback,regular", "empty.bin", ""},
  };
  // A namespace with no entry must survive into the archive, which is why the listing counts three
  // namespaces for entries in two.
  std::vector<std::string> args = {"create", "out.qet", "--namespace", "eor/unused"};
  for (const Input& input : inputs) {
    spit(path(input.file), input.bytes);
    args.emplace_back(input.arg);
  }
  const RunResult created = run(args);
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "");

  const RunResult listed = run({"list", "out.qet"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The zstd sizes depend on the library version; everything else is fixed.
  auto reader = quillmoor::dat::QetReader::open(path("out.qet").string());
  ASSERT_TRUE(reader) << reader.error().message();
  std::vector<quillmoor::dat::QetReader::EntryInfo> records;
  // Returning true asks for the next record.
  ASSERT_TRUE(reader->for_each_entry([&](const quillmoor::dat::QetReader::EntryInfo& record) {
    records.push_back(record);
    return true;
  }));
  // Must hold before records[0] and records[3] are read below.
  ASSERT_EQ(records.size(), 4U);
  // The order is by namespace and then by id, not as typed: records[0] is eor/lore 16, shown as
  // 0x00000010, and records[3] is eor/portal 0x0E000007. The blob is marked zstd although its
  // argument gives just level=19, and the empty file, given fallback and regular, shows no flag.
  EXPECT_EQ(listed.out, fmt::format("namespaces: 3\n"
                                    "  eor/lore\n"
                                    "  eor/portal\n"
                                    "  eor/unused\n"
                                    "entries: 4\n"
                                    "  NAMESPACE   FILE ID           SIZE      STORED  FLAGS\n"
                                    "  eor/lore    0x00000010           4  {:>10}  zstd\n"
                                    "  eor/lore    0x10000002           0           0  -\n"
                                    "  eor/portal  0x0E000001          11          11  -\n"
                                    "  eor/portal  0x0E000007        3004  {:>10}  zstd,fallback\n",
                                    records[0].comp_size, records[3].comp_size));
  // The flag alone would not prove compression; the stored size has to be below the 3004 bytes of
  // the file.
  EXPECT_LT(records[3].comp_size, 3004U);

  // The keys are typed in another notation than at creation where possible: 234881025 is
  // 0x0E000001, and 0x10 is the 16 from above.
  const std::pair<std::vector<std::string>, std::string> extracts[] = {
      {{"eor/portal", "0x0E000007"}, inputs[0].bytes},
      {{"eor/portal", "234881025"}, inputs[1].bytes},
      {{"eor/lore", "0x10"}, inputs[2].bytes},
      {{"eor/lore", "0x10000002"}, inputs[3].bytes},
  };
  for (const auto& [key, bytes] : extracts) {
    const RunResult extracted = run({"extract", "out.qet", key[0], key[1]});
    EXPECT_EQ(extracted.status, 0) << key[0] << " " << key[1] << ": " << extracted.err;
    EXPECT_EQ(extracted.out, bytes) << key[0] << " " << key[1];
  }
}

// Copies the tokens into an ordered map, so that tables compare by content whatever order they are
// walked in. The strings are copies and do not depend on the table.
std::map<std::string, std::string> token_map(const quillmoor::dat::ChatPoseTable& table) {
  std::map<std::string, std::string> out;
  table.for_each_token([&](std::string_view k, std::string_view v) { out.emplace(k, v); });
  return out;
}

// The same for poses, with the text one sees for oneself first and the text others see second.
std::map<std::string, std::pair<std::string, std::string>> pose_map(
    const quillmoor::dat::ChatPoseTable& table) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  table.for_each_pose([&](std::string_view k, const quillmoor::dat::ChatEmoteData& v) {
    out.emplace(k, std::pair<std::string, std::string>(v.my_emote, v.other_emote));
  });
  return out;
}

TEST_F(Qetpack, EncodeTableDecodesToTheSourceMaps) {
  // One line per rule of the format: a comment, a blank line, '\#' for a token that starts with a
  // hash, '\t' inside a name, a line ending in CR LF, a token whose pose the file does not define,
  // and an empty last field. The literal is split before "Cheers" because the C would otherwise be
  // read as another hex digit of \x9C.
  spit(path("base.tsv"),
       "# comment line\n"
       "id\t0x01020304\n"
       "\n"
       "[tokens]\n"
       "wave\tWave\n"
       "caf\xC3\xA9\tSip\n"
       "\\#hash\tOdd\\tPose\n"
       "ghost\tNoSuchPose\r\n"
       "[poses]\n"
       "Wave\tYou wave.\t%n waves.\n"
       "Sip\tYou sip a caf\xC3\xA9.\t\xE2\x80\x9C"
       "Cheers\xE2\x80\x9D, says %n.\n"
       "Odd\\tPose\tline one\\nline two\t\n"
       "Quiet\tYou think.\t\n");
  // A patch layer: replaces one token and one pose in place and adds one of each.
  spit(path("patch.tsv"),
       "[tokens]\n"
       "wave\tBigWave\n"
       "hi\tWave\n"
       "[poses]\n"
       "Wave\tYou wave again.\t%n waves again.\n"
       "BigWave\tYou wave both arms.\tback\\\\slash\n");

  // Escapes are resolved here: the token is '#hash' and its pose holds a real tab. The CR after
  // NoSuchPose is gone.
  const std::map<std::string, std::string> base_tokens = {
      {"wave", "Wave"}, {"caf\xC3\xA9", "Sip"}, {"#hash", "Odd\tPose"}, {"ghost", "NoSuchPose"}};
  const std::map<std::string, std::pair<std::string, std::string>> base_poses = {
      {"Wave", {"You wave.", "%n waves."}},
      {"Sip",
       {"You sip a caf\xC3\xA9.",
        "\xE2\x80\x9C"
        "Cheers\xE2\x80\x9D, says %n."}},
      {"Odd\tPose", {"line one\nline two", ""}},
      {"Quiet", {"You think.", ""}},
  };
  // Starts from the base and applies the patch by hand: one token and one pose change their value,
  // one of each is new, and the rest must stay as it was.
  auto patched_tokens = base_tokens;
  patched_tokens["wave"] = "BigWave";
  patched_tokens["hi"] = "Wave";
  auto patched_poses = base_poses;
  patched_poses["Wave"] = {"You wave again.", "%n waves again."};
  patched_poses["BigWave"] = {"You wave both arms.", "back\\slash"};

  struct Case {
    std::vector<std::string> inputs;
    // Pointers to the maps above, which outlive the cases.
    const std::map<std::string, std::string>* tokens;
    const std::map<std::string, std::pair<std::string, std::string>>* poses;
  };
  const Case cases[] = {{{"base.tsv"}, &base_tokens, &base_poses},
                        {{"base.tsv", "patch.tsv"}, &patched_tokens, &patched_poses}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"encode-table"};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    // The last argument is the output. Both cases write the same table.bin, so the second also
    // replaces an existing file.
    args.emplace_back("table.bin");
    const RunResult encoded = run(args);
    ASSERT_EQ(encoded.status, 0) << encoded.err;

    const std::string bytes = slurp(path("table.bin"));
    auto table = quillmoor::dat::decode_chat_pose_table(quillmoor::testing::must(
        quillmoor::dat::ByteBuffer::copy_of(std::as_bytes(std::span(bytes.data(), bytes.size())))));
    ASSERT_TRUE(table) << table.error().message();
    // Holds for both cases: patch.tsv has no id line, so the base's id has to remain.
    EXPECT_EQ(table->id(), 0x01020304U);
    EXPECT_EQ(token_map(*table), *c.tokens) << c.inputs.size() << " input(s)";
    EXPECT_EQ(pose_map(*table), *c.poses) << c.inputs.size() << " input(s)";
  }
}

// The whole report for a usage error without a tip; one with a tip has an extra paragraph before
// the usage line.
std::string usage_text(std::string_view message, std::string_view usage) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                     usage);
}

// The texts of usage errors are pinned in process (qetpack_cli_test.cpp); this shows that the
// binary prints them to standard error and exits with 2 before it reads or writes a file.
TEST_F(Qetpack, UsageErrorsExitTwoBeforeTouchingFiles) {
  constexpr std::string_view kCreate = "qetpack create [OPTIONS] <OUT.qet> <ENTRY>...";
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string_view usage;
  };
  // One mistake each at a different depth: no command, a bad entry after a good one, and two
  // entries that both want standard input.
  const Case cases[] = {
      {{},
       "a command is required: create, add, update, delete, list, extract, encode-table, decode-table, check, which, diff, mount or help",
       "qetpack <COMMAND> [ARGS]..."},
      {{"create", "out.qet", "ns:1=a", "eor/portal=a"},
       "invalid value 'eor/portal=a' for '<ENTRY>': expected NS:ID=FILE",
       kCreate},
      {{"create", "out.qet", "a:1=-", "a:2=-,zstd"},
       "standard input ('-') is given more than once: for entry a:0x00000001 and for entry "
       "a:0x00000002",
       kCreate},
  };
  // The good entry ns:1=a can be read, so an absent file cannot be the reason for the failure.
  spit(path("a"), "x");
  for (const Case& c : cases) {
    Invocation invocation(c.args);
    // Input is there to be read, so the refusal of a second '-' must come from the arguments and
    // not from an empty stream.
    invocation.stdin_bytes = "bytes for the first reader";
    const RunResult result = run(invocation);
    const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    // Status 2 marks a usage error, apart from the 1 of a run that failed on its files.
    EXPECT_EQ(result.status, 2) << shown;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_EQ(result.err, usage_text(c.message, c.usage)) << shown;
  }
  EXPECT_FALSE(fs::exists(path("out.qet")));
}

// A FILE may hold commas: a last word near a flag is part of the name when a file has that name,
// and otherwise a mistyped flag, reported with the flag that was probably meant.
TEST_F(Qetpack, AMistypedEntryFlagIsNamedUnlessAFileHasThatName) {
  // Both names exist, with different contents, so the extracted bytes show which file was taken.
  spit(path("notes,plai"), "comma");
  spit(path("notes"), "no comma");
  ASSERT_EQ(run({"create", "a.qet", "ns:1=notes,plai"}).status, 0);
  // 'comma' proves that the whole name won over 'notes' with a mistyped flag.
  EXPECT_EQ(run({"extract", "a.qet", "ns", "1"}).out, "comma");

  // No file is called 'notes,zsdt'. That 'notes' exists does not help: the unknown flag is
  // refused, not ignored.
  const RunResult result = run({"create", "b.qet", "ns:1=notes,zsdt"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err,
            "error: invalid value 'ns:1=notes,zsdt' for '<ENTRY>': unknown flag 'zsdt'\n\n"
            "  tip: a similar flag exists: 'zstd'\n\n"
            "Usage: qetpack create [OPTIONS] <OUT.qet> <ENTRY>...\n\n"
            "For more information, try '--help'.\n");
  EXPECT_FALSE(fs::exists(path("b.qet")));
}

TEST_F(Qetpack, FailuresExitOneWithErrorReport) {
  // 64 bytes are enough to get as far as the magic, so the report is about that and not about the
  // length.
  spit(path("junk.qet"), std::string(64, 'J'));
  spit(path("ok.txt"), "x");
  // A sound archive that holds id 7 alone; asking it for 8 gives the missing key and a hint with
  // one neighbour.
  ASSERT_EQ(run({"create", "ok.qet", "eor/portal:7=ok.txt"}).status, 0);
  spit(path("fields.tsv"), "[tokens]\nwave\tWave\textra\n");
  spit(path("dupe.tsv"), "# first\n[poses]\nWave\ta\tb\nWave\tc\td\n");
  spit(path("escape.tsv"), "[tokens]\nwave\tWa\\ve\n");
  spit(path("section.tsv"), "[emotes]\n");
  // \xE9 followed by a tab is no UTF-8 sequence. The three bytes of "caf" before it are valid,
  // hence 'after byte 3'.
  spit(path("latin1.tsv"), "[tokens]\ncaf\xE9\tSip\n");
  spit(path("stray.tsv"), "wave\tWave\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"list", "junk.qet"},
       "Error: failed to open QET archive junk.qet\n\nCaused by:\n    Invalid magic for format: QET\n"},
      {{"list", "absent.qet"},
       "Error: failed to open QET archive absent.qet\n\nCaused by:\n    Failed to open file at absent.qet: No such "
       "file or directory (os error 2)\n"},
      {{"extract", "ok.qet", "eor/portal", "8"},
       "Error: failed to extract eor/portal:0x00000008 from ok.qet\n\nCaused by:\n    File ID 00000008 not found in "
       "provider\n\nhint: the nearest ids in eor/portal of ok.qet are 0x00000007\n"},
      {{"create", "new.qet", "eor/portal:7=absent.bin"},
       "Error: failed to read absent.bin\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{"encode-table", "fields.tsv", "t.bin"},
       "Error: fields.tsv:2: expected 2 tab-separated fields (token, pose), found 3\n"},
      {{"encode-table", "dupe.tsv", "t.bin"},
       "Error: dupe.tsv:4: pose 'Wave' is already given on line 3\n"},
      {{"encode-table", "escape.tsv", "t.bin"}, "Error: escape.tsv:2: unknown escape '\\v'\n"},
      {{"encode-table", "section.tsv", "t.bin"},
       "Error: section.tsv:1: unknown section '[emotes]'; expected [tokens] or [poses]\n"},
      {{"encode-table", "latin1.tsv", "t.bin"},
       "Error: latin1.tsv:2: text is not valid UTF-8 after byte 3\n"},
      {{"encode-table", "stray.tsv", "t.bin"},
       "Error: stray.tsv:1: expected 'id<TAB>ID' or a section header ([tokens] or [poses]) first\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(result.status, 1) << shown;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_EQ(result.err, c.err) << shown;
  }
  // Checked once after all cases: a failed create or encode-table must leave no output behind, not
  // even an empty one.
  EXPECT_FALSE(fs::exists(path("new.qet")));
  EXPECT_FALSE(fs::exists(path("t.bin")));
}

// Where the fix for a mistake is known, the report ends with a hint that names it.
TEST_F(Qetpack, ErrorsWithAKnownFixEndWithAHint) {
  fs::create_directory(path("content"));
  spit(path("t.tsv"), "[tokens]\nwave\tWave\n");
  ASSERT_EQ(run({"encode-table", "t.tsv", "t.bin"}).status, 0);
  // Three commands share this report, as each opens the folder where it expects an archive. The
  // name 'content' in it is the argument as typed.
  const std::string folder_report =
      "Error: failed to open QET archive content\n\nCaused by:\n    IO error: Is a directory (os "
      "error 21)\n\nhint: content is a folder: 'qetpack which content' shows the archives "
      "mimecat mounts from it, and 'qetpack check content' verifies them\n";
  struct Case {
    std::vector<std::string> args;
    // Given per case, because diff reports a failure with 2 where list and extract use 1.
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"list", "content"}, 1, folder_report},
      {{"extract", "content", "eor/portal", "0x0E000007"}, 1, folder_report},
      {{"extract", "--all", "-C", "out", "content"}, 1, folder_report},
      {{"diff", "t.bin", "content"},
       2,
       "Error: failed to open QET path t.bin\n\nCaused by:\n    Could not resolve an QET archive "
       "from t.bin.\n\nhint: t.bin is not an archive; to compare two chat pose tables, compare "
       "what 'qetpack decode-table' prints for each\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(result.status, c.status) << shown;
    EXPECT_EQ(result.err, c.err) << shown;
  }
}

// The last line of an error names the next step: what the file given is, what the archive holds
// near an absent key, what a folder lacks. The reports above it are the library's.
TEST_F(Qetpack, MistakesOfTheModdersLoopSayWhatToDo) {
  fs::create_directory(path("empty"));
  spit(path("t.tsv"), "[tokens]\nwave\tWave\n");
  spit(path("nothing.bin"), "");
  // Starts like an archive but is just 8 bytes long.
  spit(path("short.qet"), "QET!1234");
  // Id 8 is in eor/zz and not in eor/portal. Asking eor/portal for it must name 7 and 9, its
  // neighbours there, and not the match in the other namespace.
  spit(path("a.qet"), quillmoor::testing::must(quillmoor::dat::QetWriter()
                                                   .add("eor/portal", 0x0E000007, "a")
                                                   .add("eor/portal", 0x0E000009, "b")
                                                   .add("eor/zz", 0x0E000008, "c")
                                                   .build()));
  struct Case {
    std::vector<std::string> args;
    std::string hint;
  };
  // At most one neighbour on each side is named: for 0x0E00000A nothing lies above, and below it
  // is 9 alone, without the 7. An absent namespace is answered with those that exist.
  const Case cases[] = {
      {{"decode-table", "t.tsv"},
       "this looks like table text; encode-table reads it: qetpack encode-table t.tsv OUT.bin"},
      {{"decode-table", "nothing.bin"},
       "nothing.bin is empty; decode-table reads an encoded table, an archive or a content folder"},
      {{"decode-table", "empty"},
       "empty holds no archives: mimecat mounts the files named *.qet in it"},
      {{"which", "empty"}, "empty holds no archives: mimecat mounts the files named *.qet in it"},
      {{"extract", "a.qet", "eor/portal", "0x0E000008"},
       "the nearest ids in eor/portal of a.qet are 0x0E000007 and 0x0E000009"},
      {{"extract", "a.qet", "eor/portal", "0x0E00000A"},
       "the nearest ids in eor/portal of a.qet are 0x0E000009"},
      {{"extract", "a.qet", "eor/lore", "1"},
       "a.qet has no namespace eor/lore; it has eor/portal, eor/zz"},
      {{"list", "short.qet"}, "short.qet is 8 bytes long, too short to hold an archive's header"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(result.status, 1) << shown;
    // Compares just the end of the report, so the library's wording above the hint may change
    // freely.
    EXPECT_TRUE(result.err.ends_with(fmt::format("hint: {}\n", c.hint))) << shown << "\n"
                                                                         << result.err;
  }
  // check writes its findings to standard output, as they are its result, and still ends with 1.
  // The folder itself counts as the one archive with a problem, although no archive was checked.
  const RunResult check = run({"check", "empty"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out,
            "empty: empty holds no archives: mimecat mounts the files named *.qet in it\n"
            "checked 0 archives with 0 entries: 1 problem in 1 archive\n");
}

// qetpack list BIG | head: the run ends as tar's does, by SIGPIPE, without a word.
TEST_F(Qetpack, AClosedPipeEndsTheRunQuietly) {
  // 1 << 20 is 1,048,576 bytes. An entry that fits into the pipe could be written without noticing
  // that nobody reads.
  spit(path("big.bin"), std::string(1 << 20, 'b'));  // larger than a pipe buffer
  ASSERT_EQ(run({"create", "big.qet", "eor/portal:1=big.bin"}).status, 0);
  const RunResult result = run({"extract", "big.qet", "eor/portal", "1"}, /*closed_stdout=*/true);
  // Death by a signal is counted as the shell does it, 128 plus the signal's number.
  EXPECT_EQ(result.status, 128 + SIGPIPE);
  EXPECT_EQ(result.err, "");
}

// An output named by the user that is a FIFO would wait for a reader when opened: every command
// refuses it at once, and writes /dev/null as a character device. The reader stands by so that a
// run that does open the FIFO ends instead of hanging.
TEST_F(Qetpack, EveryOutputRefusesAFifoAndWritesACharacterDevice) {
  spit(path("in.bin"), "entry");
  spit(path("t.tsv"), "[tokens]\nwave\tWave\n[poses]\nWave\ta\tb\n");
  // The files the commands need as input: a.qet for extract, and t.bin packed into t.qet for
  // decode-table.
  ASSERT_EQ(run({"create", "a.qet", "x:1=in.bin"}).status, 0);
  ASSERT_EQ(run({"encode-table", "t.tsv", "t.bin"}).status, 0);
  ASSERT_EQ(run({"create", "t.qet", "eor/portal:0x0E000007=t.bin"}).status, 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // OUT stands for the output and is replaced in each round, first by the FIFO and then by
  // /dev/null.
  const std::vector<std::vector<std::string>> commands = {
      {"create", "OUT", "x:1=in.bin"},
      {"create", "-o", "OUT", "x:1=in.bin"},
      {"extract", "a.qet", "x", "1", "-o", "OUT"},
      {"encode-table", "t.tsv", "OUT"},
      {"decode-table", "t.qet", "-o", "OUT"},
  };
  // A copy, because the loop rewrites the arguments twice.
  for (std::vector<std::string> args : commands) {
    std::replace(args.begin(), args.end(), std::string("OUT"), std::string("fifo"));
    const std::string shown = fmt::format("{}", fmt::join(args, " "));
    // The open blocks until a writer opens the other end. It needs a thread of its own, as the run
    // has to start meanwhile.
    std::thread reader([&] { const FileDescriptor fd(::open(path("fifo").c_str(), O_RDONLY)); });
    const RunResult result = run(args);
    // Lets the reader's open return if the run never opened the FIFO.
    const FileDescriptor release(::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    // The join comes after the open for writing that frees the reader; the other way round it
    // would wait for good. A thread still joinable at the end of the round would end the whole
    // program.
    reader.join();
    EXPECT_EQ(result.status, 1) << shown;
    EXPECT_EQ(result.err,
              "Error: failed to write fifo\n\nCaused by:\n    it is a FIFO, not a regular file; "
              "give - to write to standard output and pipe that\n")
        << shown;

    // The same command with a device that takes the bytes must succeed, so what is refused is the
    // FIFO and not everything that is no regular file.
    std::replace(args.begin(), args.end(), std::string("fifo"), std::string("/dev/null"));
    const RunResult null = run(args);
    EXPECT_EQ(null.status, 0) << shown << ": " << null.err;
  }
  // The FIFO must still be there as such: a run that replaced it with a regular file would fail
  // here.
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
}

// A file size limit on standard output is a failed write like any other, not a silent death.
TEST_F(Qetpack, AFileSizeLimitOnStandardOutputExits101) {
  spit(path("t.tsv"), "[tokens]\nwave\tWave\n");
  ASSERT_EQ(run({"encode-table", "t.tsv", "t.bin"}).status, 0);
  Invocation decode{{"decode-table", "t.bin"}};
  // Four bytes are fewer than the decoded text. Beyond the limit the system sends SIGXFSZ, which
  // kills by default, and a write fails with EFBIG if the signal does not.
  decode.limits = {{RLIMIT_FSIZE, rlimit{4, 4}}};
  // The limit applies to files and not to pipes, so standard output has to be a file here.
  decode.stdout_file = "decoded.tsv";
  const RunResult result = run(decode);
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.err, "failed printing to stdout: File too large (os error 27)\n");
}

// Limits from too little to start qetpack up to enough for its answer. On the way, the command
// line and the usage report, which are made outside the run, run out of memory too, and so does
// the exception that would report it. Below the loader's first words, exec itself fails by signal.
TEST_F(Qetpack, TooLittleMemoryOutsideTheRunIsAnErrorNeverASignal) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#endif
  // The second value is the status of a run that had enough memory: 0 for the help, 2 for an
  // unknown command.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {{{"--help"}, 0},
                                                                       {{"bogus"}, 2}};
  for (const auto& [args, answered] : cases) {
    constexpr rlim_t kStep = 16 * 1024;
    // Becomes true at the first run that does not die by a signal and stays true. From then on a
    // status of 128 or more is a failure.
    bool loaded = false;
    bool done = false;
    // Goes from 512 KiB up to 64 MiB in steps of 16 KiB, at most 4064 runs for each command line,
    // and stops at the first full answer.
    for (rlim_t limit = 512 * 1024; !done && limit < 64 * 1024 * 1024; limit += kStep) {
      Invocation invocation{args};
      invocation.limits = {{RLIMIT_AS, rlimit{limit, limit}}};
      const RunResult result = run(invocation);
      loaded = loaded || result.status < 128;
      if (!loaded) continue;
      ASSERT_LT(result.status, 128) << args[0] << " at " << limit << " bytes: " << result.err;
      // A status between the loader's failure and the full answer: if it is 1, the report must be
      // this one line, whatever ran out.
      if (result.status == 1) {
        EXPECT_EQ(result.err, "Error: Cannot allocate memory (os error 12)\n");
      }
      done = result.status == answered;
    }
    // Without this, a command that ran out of memory at every limit would pass.
    EXPECT_TRUE(done) << args[0];
  }
}

// Some launchers hand over a non-blocking standard output; a slow reader must not end the run.
TEST_F(Qetpack, NonBlockingStdoutWaitsForTheReader) {
  std::string bytes;
  // The lines come to 208,890 bytes. Each has its own number, so a piece lost or written twice
  // changes the result.
  for (int i = 0; i < 20000; ++i) bytes += fmt::format("line {}\n", i);  // many pipe pages
  spit(path("big.bin"), bytes);
  ASSERT_EQ(run({"create", "big.qet", "eor/portal:1=big.bin"}).status, 0);
  Invocation extract{{"extract", "big.qet", "eor/portal", "1"}};
  extract.slow_nonblocking_stdout = true;
  const RunResult result = run(extract);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not two long texts.
  EXPECT_TRUE(result.out == bytes) << result.out.size() << " of " << bytes.size() << " bytes";
}

// Both commands of the release answer alike, as mimecat's line has it.
TEST_F(Qetpack, VersionIsTheReleaseLine) {
  for (const char* flag : {"--version", "-V"}) {
    const RunResult result = run({flag});
    EXPECT_EQ(result.status, 0) << flag;
    EXPECT_EQ(result.out, "quillmoor-tools 0.1.0\n") << flag;
  }
}

// 'help COMMAND' and 'COMMAND --help' must print the same text, and the main help must have a line
// for the command.
TEST_F(Qetpack, EveryCommandHasItsHelpBothWays) {
  const char* const commands[] = {"create", "add",     "update",       "delete",
                                  "list",   "extract", "encode-table", "decode-table",
                                  "check",  "which",   "diff",         "help"};
  const RunResult main_help = run({"help"});
  EXPECT_EQ(main_help.status, 0);
  EXPECT_EQ(main_help.out, run({"--help"}).out);
  for (const char* command : commands) {
    const RunResult asked = run({"help", command});
    const RunResult flagged = run({command, "--help"});
    EXPECT_EQ(asked.status, 0) << command;
    EXPECT_EQ(flagged.status, 0) << command;
    EXPECT_EQ(asked.out, flagged.out) << command;
    // Comparing the two texts would also pass if both were wrong in the same way, so the usage
    // line has to name this command.
    EXPECT_NE(asked.out.find(fmt::format("\nUsage: qetpack {} ", command)), std::string::npos)
        << command;
    // The newline, the indent and the space after the name make this match a line of the command
    // list and not a mention in a sentence.
    EXPECT_NE(main_help.out.find(fmt::format("\n  {} ", command)), std::string::npos) << command;
  }
}

}  // namespace
