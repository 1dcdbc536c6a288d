// check, run as the binary over content laid out like the sample; what only a seam of the process
// shows (a read that fails, the threads started) runs in this process.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "content_fixture.h"
#include "qetpack_fixture.h"
#include "qetpack_io.h"
#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/counters.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/qet_archive_builder.h"
#include "verbs/check.h"

namespace {

namespace fs = std::filesystem;
using qetpack::testing::base_table;
using qetpack::testing::kTableId;
using qetpack::testing::printed;
using qetpack::testing::RunResult;
using qetpack::testing::spit;
using quillmoor::dat::ChatPoseTableWriter;
using quillmoor::dat::QetWriter;
using quillmoor::testing::Invocation;
using quillmoor::testing::must;
using quillmoor::testing::QetArchiveBuilder;

class Check : public qetpack::testing::ContentTest {};

// One row per kind of damage the archive reader or a lookup can meet, plus what only a walk of
// the whole index sees. {} in a message is the archive's name.
struct CorruptCase {
  const char* name;
  // A function and not the bytes themselves, so that the archive is built inside the test that
  // asks for it and not while the static table is initialised.
  std::function<std::string()> make;
  std::string problem;
  const char* in_folder = nullptr;  // where mimecat's scan words it differently
};

// The id 42 is the 0x0000002A in the messages below, and the single record is their record 0. With
// "x" as data the whole file is 129 bytes, the length the range and index messages quote.
QetArchiveBuilder one_entry(std::string data, bool compress = false) {
  return QetArchiveBuilder(QetWriter().add("ns", 42, data, {.compress = compress}));
}

// Takes the builder by value, so f damages a copy of its own and the bytes come from that copy
// after the change.
template <typename F>
std::string tweaked(QetArchiveBuilder b, F f) {
  f(b);
  return b.bytes();
}

// The rows whose archive opens and has a namespace hold 9 entries in all: one each for the range,
// size, frame, run and table rows, two each for the two rows about ids. The folder test below
// expects that sum, so a new row may change it. Names must be unique and alphanumeric, since they
// serve as test names and as file names.
const CorruptCase kCorruptCases[] = {
    {"WrongMagic", [] { return tweaked(one_entry("x"), [](auto& b) { b.set_magic("QEX!"); }); },
     "Could not open QET archive {}: Invalid magic for format: QET"},
    {"Version3", [] { return tweaked(one_entry("x"), [](auto& b) { b.set_version(3); }); },
     "Could not open QET archive {}: Unsupported version: 3"},
    {"IndexPastTheEnd", [] { return one_entry("x").cut(100).bytes(); },
     "Could not open QET archive {}: Corruption detected: QET index extends beyond file size (129 > 100)"},
    {"NoNamespaces", [] { return must(QetWriter().build()); },
     "QET archive {} exposes no namespaces.",
     "Skipping QET archive {} because it exposes no namespaces"},
    {"RangePastTheEnd",
     [] { return tweaked(one_entry("x"), [](auto& b) { b.set_entry_comp_size(0, 4000); }); },
     "{}: record 0 (ns:0x0000002A): Corruption detected: Entry range out of bounds for 0x0000002A: offset 24 + "
     "comp_size 4000 > file_len 129"},
    {"SizeMismatch",
     [] {
       // The frame is sound and unpacks to its 90 bytes; only the record's size is raised to 100,
       // so the mismatch shows up after decompression and not before.
       return tweaked(one_entry(std::string(90, 'a'), true),
                      [](auto& b) { b.set_entry_size(0, 100); });
     },
     "{}: record 0 (ns:0x0000002A): Corruption detected: Decompressed size mismatch for 0x0000002A: expected 100, "
     "got 90"},
    {"NotAFrame",
     [] { return tweaked(one_entry("not a frame"), [](auto& b) { b.set_entry_flags(0, 0x01); }); },
     "{}: record 0 (ns:0x0000002A): Failed to recover compressed file 0000002A"},
    {"IdsOutOfOrder",
     [] {
       // Rewriting the second id turns 3, 5 into 3, 1. The writer is given ids in order and the
       // damage is made afterwards, in the finished record.
       return tweaked(QetArchiveBuilder(QetWriter().add("ns", 3, "a").add("ns", 5, "b")),
                      [](auto& b) { b.set_entry_file_id(1, 1); });
     },
     "{}: record 1 (ns:0x00000001): comes after file id 0x00000003, out of order; lookups can miss entries of "
     "this namespace"},
    {"RepeatedId",
     [] { return QetArchiveBuilder(QetWriter().add("ns", 3, "a").add("ns", 3, "b")).bytes(); },
     "{}: record 1 (ns:0x00000003): its file id is repeated; lookups serve only one of the records"},
    {"RecordOutsideItsRun",
     [] { return tweaked(one_entry("x"), [](auto& b) { b.set_entry_name(0, "other"); }); },
     "{}: record 0 (ns:0x0000002A): its namespace field does not name its run, ns"},
    {"TableThatDoesNotDecode",
     [] {
       // The archive itself is sound and its record reads back whole. Only the table inside is cut
       // to 30 bytes, so this row fails just when check goes on to decode what is stored under the
       // table's key.
       return must(QetWriter().add("eor/portal", kTableId, base_table().substr(0, 30)).build());
     },
     "{}: eor/portal:0x0E000007 (chat pose table): failed to parse chat pose table: failed to "
     "fill whole buffer\n    While parsing field 'chat_pose_hash' in ChatPoseTable"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CorruptCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

// Built on the plain fixture and not on ContentTest, since each case writes the one archive it
// needs.
class CheckFinds : public qetpack::testing::QetpackTest,
                   public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CheckFinds, EachDamageWithItsMessage) {
  const CorruptCase& c = GetParam();
  spit(path("case.qet"), c.make());
  const RunResult result = run({"check", "case.qet"});
  EXPECT_EQ(result.status, 1);
  const std::string problem = fmt::format(fmt::runtime(c.problem), "case.qet");
  // A problem can span two lines, as the table row does, so the search for the line's end starts
  // at the expected length. Extra text on that line then ends up in the comparison and fails it.
  // Output that is too short makes find return npos, and npos + 1 is 0, so an empty string is
  // compared and nothing throws.
  EXPECT_EQ(result.out.substr(0, result.out.find('\n', problem.size()) + 1), problem + "\n");
  // The count shows that the damage is reported once and brings no further problems with it. The
  // part before it is left open, because the number of entries differs from row to row.
  EXPECT_TRUE(result.out.ends_with(": 1 problem in 1 archive\n")) << result.out;
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(All, CheckFinds, ::testing::ValuesIn(kCorruptCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Check, CheckPassesGoodContentAndCountsEveryProblemOfAFolder) {
  fs::remove(path("content/bad.qet"));
  // The content folder counts 3 archives with 4 entries, which the typo test below confirms by
  // adding one of each. The second argument adds another archive with one entry, which gives the 4
  // and 5 in the summary.
  const RunResult good = run({"check", "content", "content/patch"});
  EXPECT_EQ(good.status, 0) << good.out;
  // The patch drops a token and a pose of the base's table: a warning, not a problem.
  EXPECT_EQ(good.out,
            "content: warning: patch.qet's table hides 1 of base.qet's 3 tokens and 1 of its 3 "
            "poses; a table replaces the whole table: start from 'qetpack decode-table "
            "content/base.qet', or layer a patch on it with 'qetpack encode-table -o TABLE "
            "content/base.qet PATCH.tsv'\n"
            "checked 4 archives with 5 entries: no problems, 1 warning\n");

  fs::create_directory(path("broken"));
  // All the damaged archives share one folder, so the run has to go on past each of them, even
  // past those that cannot be opened, to report the rest.
  for (const CorruptCase& c : kCorruptCases)
    spit(path(fmt::format("broken/{}.qet", c.name)), c.make());
  const RunResult broken = run({"check", "broken"});
  EXPECT_EQ(broken.status, 1);
  std::string expected;
  std::vector<const CorruptCase*> by_name;
  for (const CorruptCase& c : kCorruptCases) by_name.push_back(&c);
  // The folder's archives are reported in order of name, not in the order of the table above.
  // Comparing as string_view orders the characters, where comparing the pointers would order
  // addresses.
  std::sort(by_name.begin(), by_name.end(),
            [](auto* a, auto* b) { return std::string_view(a->name) < b->name; });
  for (const CorruptCase* c : by_name) {
    expected += fmt::format(fmt::runtime(c->in_folder != nullptr ? c->in_folder : c->problem),
                            fmt::format("broken/{}.qet", c->name)) +
                "\n";
  }
  // Each archive has exactly one problem, so one number serves for all three counts. The 9 entries
  // come from the archives that open; the others add to the archive count alone.
  expected += fmt::format("checked {} archives with 9 entries: {} problems in {} archives\n",
                          by_name.size(), by_name.size(), by_name.size());
  EXPECT_EQ(broken.out, expected);
  EXPECT_EQ(broken.err, "");  // no progress line when standard error is not a terminal

  // The same problems in the document, each message whole: no path before it, no indent.
  const RunResult json = run({"check", "--json", "broken"});
  EXPECT_EQ(json.status, 1);
  const auto doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc["problems"].size(), by_name.size()) << json.out;
  for (std::size_t i = 0; i < by_name.size(); ++i) {
    const std::string archive = fmt::format("broken/{}.qet", by_name[i]->name);
    std::string message =
        fmt::format(fmt::runtime(by_name[i]->in_folder != nullptr ? by_name[i]->in_folder
                                                                  : by_name[i]->problem),
                    archive);
    // Only a leading path goes, as in "broken/NotAFrame.qet: record 0 ...". A message such as
    // "Could not open QET archive broken/Version3.qet: ..." has the path inside its sentence and
    // keeps it.
    if (message.starts_with(archive + ": ")) message.erase(0, archive.size() + 2);
    // Erasing from at + 1 keeps the newline and drops the four spaces after it, so "\n    While
    // parsing" becomes "\nWhile parsing". Each pass shortens the message, so the loop ends.
    for (std::size_t at; (at = message.find("\n    ")) != std::string::npos;)
      message.erase(at + 1, 4);
    EXPECT_EQ(doc["problems"][i], nlohmann::json({{"path", archive}, {"message", message}}));
  }
  EXPECT_EQ(doc["warnings"], nlohmann::json::array());
  EXPECT_EQ(doc["archives"], by_name.size());
  EXPECT_EQ(doc["entries"], 9);
  EXPECT_EQ(doc["archives_with_problems"], by_name.size());
}

// A token whose pose is missing from the table mimecat reads is a warning: listed, counted, and
// leaving the status at 0. A losing table's tokens are not its business.
TEST_F(Check, CheckWarnsOfTokensWhosePoseTheTableLacks) {
  // Checked alone, base.qet is the table in use and its "ghost" token is reported. In the folder
  // run further down another table wins over it, and the same token goes unmentioned.
  fs::remove(path("content/bad.qet"));
  const RunResult base = run({"check", "content/base.qet"});
  EXPECT_EQ(base.status, 0);
  EXPECT_EQ(base.out,
            "content/base.qet: warning: token \"ghost\" names pose \"Nowhere\", which the table "
            "lacks\n"
            "checked 1 archive with 2 entries: no problems, 1 warning\n");

  // Two ways to miss the pose "Wave": letters swapped in "Wvae", and a lower-case "wave", which
  // shows that pose names are matched by case. Both are close enough to get the suggestion.
  spit(path("content/00-typo.qet"),
       must(QetWriter()
                .add("eor/portal", kTableId,
                     must(ChatPoseTableWriter()
                              .set_id(kTableId)
                              .add_token("hi", "Wvae")
                              .add_token("wave", "wave")
                              .add_pose("Wave", "You wave.", "%n waves.")
                              .build()))
                .build()));
  const RunResult folder = run({"check", "content"});
  EXPECT_EQ(folder.status, 0);
  EXPECT_EQ(
      folder.out,
      "content/00-typo.qet: warning: token \"hi\" names pose \"Wvae\", which the table lacks; "
      "did you mean \"Wave\"?\n"
      "content/00-typo.qet: warning: token \"wave\" names pose \"wave\", which the table lacks; "
      "did you mean \"Wave\"?\n"
      "content: warning: 00-typo.qet's table hides 1 of patch.qet's 3 tokens and 2 of its 3 "
      "poses; a table replaces the whole table: start from 'qetpack decode-table "
      "content/patch.qet', or layer a patch on it with 'qetpack encode-table -o TABLE "
      "content/patch.qet PATCH.tsv'\n"
      "checked 4 archives with 5 entries: no problems, 3 warnings\n");

  // The same three warnings as a document: the two about tokens carry their parts as fields, and
  // the one about hidden rows adds its full message to the counts. The empty problems list is
  // still written, and the status stays 0.
  const RunResult json = run({"check", "--json", "content"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(
      json.out,
      "{\"problems\":[\n],\"warnings\":[\n"
      "{\"path\":\"content/00-typo.qet\",\"token\":\"hi\",\"pose\":\"Wvae\",\"did_you_mean\":\"Wave\"},\n"
      "{\"path\":\"content/00-typo.qet\",\"token\":\"wave\",\"pose\":\"wave\",\"did_you_mean\":\"Wave\"},\n"
      "{\"path\":\"content\",\"archive\":\"content/00-typo.qet\",\"hides\":\"content/patch.qet\","
      "\"hidden_tokens\":1,\"tokens\":3,\"hidden_poses\":2,\"poses\":3,\"message\":\"00-typo.qet's "
      "table hides 1 of patch.qet's 3 tokens and 2 of its 3 poses; a table replaces the whole table: "
      "start from 'qetpack decode-table content/patch.qet', or layer a patch on it with 'qetpack "
      "encode-table -o TABLE content/patch.qet PATCH.tsv'\"}\n"
      "],\"archives\":4,\"entries\":5,\"archives_with_problems\":0}\n");
}

// A zstd frame of `size` zero bytes in blocks of one repeated byte: a few bytes stand for each
// 128 KiB, so that an entry can ask for more memory than a limit leaves without the test holding
// it.
std::string zero_frame(std::uint32_t size) {
  // The zstd magic number, 0xFD2FB528, in little-endian order. The content size and the block
  // headers below are written low byte first as well.
  std::string frame = "\x28\xB5\x2F\xFD";
  frame += '\xA0';  // one segment, its content size in 4 bytes
  for (int shift = 0; shift < 32; shift += 8) frame += static_cast<char>(size >> shift);
  for (std::uint32_t left = size; left > 0;) {
    const std::uint32_t block = std::min<std::uint32_t>(left, 128 * 1024);
    left -= block;
    // Bit 0 marks the last block, bits 1 and 2 hold the type, where 1 means a repeated byte, and
    // the size starts at bit 3. A full block of 131072 bytes gives 0x100002, or 0x100003 when it
    // is the last, written as three bytes.
    const std::uint32_t header = block << 3 | 1 << 1 | (left == 0 ? 1 : 0);  // a repeated byte
    for (int shift = 0; shift < 24; shift += 8) frame += static_cast<char>(header >> shift);
    // Appended as a character: a string literal holding only a NUL would add nothing, and the
    // block would lack the byte it repeats. With it each block takes 4 bytes, so 512 MiB fits in
    // 4096 blocks, 16384 bytes plus the 9 before them.
    frame += '\0';
  }
  return frame;
}

// Memory the process cannot have says nothing about the archive: the run ends with an error of
// its own, not with a problem counted against the archive.
TEST_F(Check, CheckOutOfMemoryIsAnErrorOfTheRunNotAProblem) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  constexpr std::uint32_t kSize = 512u << 20;
  spit(path("big.qet"), tweaked(one_entry(zero_frame(kSize)), [](auto& b) {
         // The frame is added as plain data, so the record has to be told that it is compressed
         // and how large it is unpacked. With both in agreement with the frame, memory is the only
         // thing left that can fail.
         b.set_entry_flags(0, 0x01);
         b.set_entry_size(0, kSize);
       }));
  Invocation check{{"check", "big.qet"}};
  // An address space of 256 MiB is half of what the unpacked entry takes, so its allocation fails
  // whatever memory the machine has.
  constexpr rlim_t kLimit = rlim_t{256} << 20;  // the run, but not the entry
  check.limits = {{RLIMIT_AS, rlimit{kLimit, kLimit}}};
  const RunResult result = run(check);
  EXPECT_EQ(result.status, 1);
  // No problem line and no summary: the run stops at the entry, so it passes no verdict on the
  // archive. The cause on standard error still names the record it stopped at.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Error: failed to check big.qet\n\nCaused by:\n    record 0 (ns:0x0000002A): Cannot "
            "allocate memory (os error 12)\n");
}

// Threads start once a run, for its first entry large enough to share out, and never for small
// ones: a folder of thousands of small archives started a pool's threads for each of them.
TEST_F(Check, CheckStartsItsThreadsOnceARunAndNotForSmallEntries) {
  if (qetpack::available_cores() < 2) GTEST_SKIP() << "one core reads on the calling thread";
  fs::create_directory(path("small"));
  fs::create_directory(path("large"));
  for (int i = 0; i < 8; ++i) {
    spit(path(fmt::format("small/{}.qet", i)),
         must(QetWriter().add("ns", 1, "a").add("ns", 2, "b").build()));
    // Entries of 1 MiB are large enough to be shared out between threads, while the one-byte
    // entries of the other folder are not. Both folders hold eight archives of two entries, so the
    // summary is the same for either.
    spit(path(fmt::format("large/{}.qet", i)), must(QetWriter()
                                                        .add("ns", 1, std::string(1 << 20, 'a'))
                                                        .add("ns", 2, std::string(1 << 20, 'b'))
                                                        .build()));
  }
  struct Case {
    const char* folder;
    // The upper bound is what catches threads started per archive: with 2 cores, eight archives
    // starting just one thread each would make 8, above the 2 allowed.
    std::uint64_t least, most;
  } const cases[] = {{"small", 0, 0}, {"large", 1, qetpack::available_cores()}};
  for (const Case& c : cases) {
    // Made before the run so that it sees the threads the run starts. This is why run_check is
    // called in this process: threads of a child process would not be counted here.
    const quillmoor::testing::ThreadCounter threads;
    const auto [outcome, out] = printed([&](qetpack::Stdout& stdout_) {
      return qetpack::run_check({{path(c.folder).string()}, false}, stdout_);
    });
    ASSERT_TRUE(outcome) << outcome.error().error.message();
    EXPECT_EQ(*outcome, 0) << out;
    EXPECT_EQ(out, "checked 8 archives with 16 entries: no problems\n");
    EXPECT_GE(threads.started(), c.least) << c.folder;
    EXPECT_LE(threads.started(), c.most) << c.folder;
  }
}

TEST_F(Check, CheckCountsTwoProblemsOfOneArchiveAsOneArchive) {
  spit(path("twice.qet"),
       tweaked(QetArchiveBuilder(QetWriter().add("ns", 3, "a").add("ns", 5, "b")), [](auto& b) {
         // Two independent kinds of damage, one in each record: record 0 names another namespace
         // than its run, and record 1 has its id set back from 5 to 1. The second is reported only
         // if the walk goes on after the first.
         b.set_entry_name(0, "other");
         b.set_entry_file_id(1, 1);
       }));
  const RunResult result = run({"check", "twice.qet"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out,
            "twice.qet: record 0 (ns:0x00000003): its namespace field does not name its run, ns\n"
            "twice.qet: record 1 (ns:0x00000001): comes after file id 0x00000003, out of order; "
            "lookups can miss entries of this namespace\n"
            "checked 1 archive with 2 entries: 2 problems in 1 archive\n");
}

// -v adds the sound records among the problems; -q keeps only the problems, which the status tells
// of, and a document whole.
TEST_F(Check, CheckVerboseAndQuiet) {
  fs::remove(path("content/bad.qet"));
  spit(path("order.qet"),
       tweaked(QetArchiveBuilder(QetWriter().add("ns", 3, "a").add("ns", 5, "b")),
               [](auto& b) { b.set_entry_file_id(1, 1); }));
  const std::string problem =
      "order.qet: record 1 (ns:0x00000001): comes after file id 0x00000003, out of order; "
      "lookups can miss entries of this namespace\n";
  const std::string warning =
      "content/base.qet: warning: token \"ghost\" names pose \"Nowhere\", which the table "
      "lacks\n";
  struct Case {
    const char* flag;
    std::string out;
  };
  // A null flag stands for a run without options. The archives are chosen to give one problem and
  // one warning, so each level of output has something to add or leave out: -v puts the "ok" lines
  // in record order around the problem, and -q drops the warning and the summary too.
  const std::vector<Case> cases = {
      {nullptr, problem + warning +
                    "checked 2 archives with 4 entries: 1 problem in 1 archive, 1 warning\n"},
      {"-v", "order.qet: record 0 (ns:0x00000003): ok\n" + problem +
                 "content/base.qet: record 0 (eor/lore:0x10000001): ok\n"
                 "content/base.qet: record 1 (eor/portal:0x0E000007): ok\n" +
                 warning +
                 "checked 2 archives with 4 entries: 1 problem in 1 archive, 1 warning\n"},
      {"-q", problem},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"check"};
    if (c.flag != nullptr) args.emplace_back(c.flag);
    args.emplace_back("order.qet");
    args.emplace_back("content/base.qet");
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 1) << c.flag;
    EXPECT_EQ(result.out, c.out) << (c.flag ? c.flag : "");
    EXPECT_EQ(result.err, "");
  }
  // A warning alone leaves nothing to print under -q.
  EXPECT_EQ(run({"check", "-q", "content/base.qet"}).out, "");
  // Compared with the plain --json run and not with a fixed text, since the point is that -q takes
  // nothing out of the document.
  EXPECT_EQ(run({"check", "-q", "--json", "order.qet"}).out,
            run({"check", "--json", "order.qet"}).out);
}

}  // namespace
