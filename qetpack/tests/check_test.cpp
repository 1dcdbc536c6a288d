// check, which, diff and decode-table, run as the binary over content laid out like the sample: a
// base archive holding the chat pose table as a fallback entry and a patch archive that wins. What
// only a seam of the process shows (a read that fails, the threads started) runs in this process.
#include <sys/mman.h>  // memfd_create
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>  // fmt::join
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "formats/table_text.h"
#include "qetpack_fixture.h"
#include "qetpack_io.h"
#include "quillmoor_content/chain_error.h"
#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/counters.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/qet_archive_builder.h"
#include "quillmoor_testing/read_refusal.h"
#include "test_tables.h"
#include "verbs/check.h"

namespace {

namespace fs = std::filesystem;
using qetpack::testing::RunResult;
using qetpack::testing::slurp;
using qetpack::testing::spit;
using quillmoor::dat::ChatPoseTableWriter;
using quillmoor::dat::QetWriter;
using quillmoor::testing::Invocation;
using quillmoor::testing::must;
using quillmoor::testing::QetArchiveBuilder;

constexpr std::uint32_t kTableId = 0x0E000007;

// What `verb` printed, run in this process with standard output a file until it returns.
template <typename Verb>
std::pair<qetpack::Outcome, std::string> printed(Verb verb) {
  using quillmoor::dat::FileDescriptor;
  std::fflush(stdout);
  const FileDescriptor saved(::dup(STDOUT_FILENO));
  const FileDescriptor file(::memfd_create("stdout", MFD_CLOEXEC));
  if (saved.get() < 0 || file.get() < 0 || ::dup2(file.get(), STDOUT_FILENO) < 0) {
    ADD_FAILURE() << "standard output cannot be caught";
    return {qetpack::kExitSuccess, ""};
  }
  qetpack::Outcome outcome = [&] {
    qetpack::Stdout out;
    qetpack::Outcome ended = verb(out);
    out.flush();
    return ended;
  }();
  ::dup2(saved.get(), STDOUT_FILENO);
  std::string text(static_cast<std::size_t>(::lseek(file.get(), 0, SEEK_CUR)), '\0');
  if (::pread(file.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    ADD_FAILURE() << "standard output cannot be read back";
  return {std::move(outcome), std::move(text)};
}

std::string base_table() {
  return must(ChatPoseTableWriter()
                  .set_id(kTableId)
                  .add_pose("wave", "Wave")
                  .add_pose("curtsy", "Bow")
                  .add_pose("ghost", "Nowhere")
                  .add_emote("Wave", "You wave.", "%n waves.")
                  .add_emote("Bow", "You bow.", "%n bows.")
                  .add_emote("Quiet", "You think.", "")
                  .build());
}

std::string patch_table() {
  return must(ChatPoseTableWriter()
                  .set_id(kTableId)
                  .add_pose("wave", "Wave")
                  .add_pose("curtsy", "Curtsy")
                  .add_pose("hi", "Wave")
                  .add_emote("Wave", "You wave.", "%n waves.")
                  .add_emote("Bow", "You bow.", "%n bows \"low\"\tand long.")
                  .add_emote("Curtsy", "You curtsy.", "%n curtsies.")
                  .build());
}

class ContentVerbs : public qetpack::testing::QetpackTest {
 protected:
  // content/: base.qet (two namespaces, the table as a compressed fallback entry), lore.qet (one
  // namespace, no table), patch.qet (the patched table, regular) and bad.qet (not an archive).
  void SetUp() override {
    QetpackTest::SetUp();
    fs::create_directory(path("content"));
    spit(path("content/base.qet"),
         must(QetWriter()
                  .add("eor/portal", kTableId, base_table(), {.compress = true, .fallback = true})
                  .add("eor/lore", 0x10000001, "welcome")
                  .build()));
    spit(path("content/lore.qet"),
         must(QetWriter().add("eor/lore", 0x10000001, "other welcome").build()));
    spit(path("content/patch.qet"),
         must(QetWriter().add("eor/portal", kTableId, patch_table()).build()));
    spit(path("content/bad.qet"), "not an archive, but long enough to hold a header");
  }
};

TEST_F(ContentVerbs, WhichShowsTheMountOrderAndTheWinner) {
  const std::string base_size = std::to_string(base_table().size()),
                    patch_size = std::to_string(patch_table().size());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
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
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, c.status) << c.args.size();
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
  const RunResult missing = run({"which", "ghost"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(
      missing.err,
      "Error: failed to open QET path ghost\n\nCaused by:\n    Could not resolve an QET archive from ghost.\n");
}

// An index that cannot be read answers "unreadable" with the reason, in the text and in the
// document, and supplies nothing, as mimecat takes it for absent.
TEST_F(ContentVerbs, WhichShowsAnUnreadableIndexWithItsReason) {
  const std::string archive = path("content/patch.qet").string();
  const std::string reason = "IO error: Input/output error (os error 5)";
  for (const bool json : {false, true}) {
    std::pair<qetpack::Outcome, std::string> result = {qetpack::kExitSuccess, ""};
    {
      // Opening reads a small archive whole from its start; a lookup reads a record later on.
      const quillmoor::testing::ReadRefusal refusal(1, EIO);
      result = printed([&](qetpack::Stdout& out) {
        return qetpack::run_which({archive, "eor/portal", kTableId, json}, out);
      });
    }
    const auto& [outcome, out] = result;
    ASSERT_TRUE(outcome) << outcome.error().error.message();
    EXPECT_EQ(*outcome, 1) << json;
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
TEST_F(ContentVerbs, WhichAndCheckShowControlCharactersInNamesEscaped) {
  fs::remove(path("content/bad.qet"));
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
  spit(path("odd/b\xC2\x9B.qet"),
       QetArchiveBuilder(QetWriter().add("x\ny", 3, "a").add("x\ny", 3, "b")).bytes());
  const RunResult check = run({"check", "odd"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out,
            "Could not open QET archive odd/a\\x0D.qet: Invalid magic for format: QET\n"
            "odd/b\\xC2\\x9B.qet: record 1 (x\\x0Ay:0x00000003): its file id is repeated; lookups "
            "serve only one of the records\n"
            "checked 2 archives with 2 entries: 2 problems in 2 archives\n");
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
TEST_F(ContentVerbs, WhichJsonIsOneDocument) {
  fs::rename(path("content/lore.qet"), path("content/lore\xFF.qet"));
  const RunResult result = run({"which", "--json", "content"});
  EXPECT_EQ(result.status, 0) << result.err;
  const auto doc = nlohmann::json::parse(result.out);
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
  EXPECT_EQ(none.out,
            "{\"namespace\":\"eor/lore\",\"file_id\":99,\"archives\":[\n"
            "{\"path\":\"content/base.qet\",\"answer\":\"absent\"}\n"
            "],\"winner\":null,\"skipped\":[\n]}\n");
}

TEST_F(ContentVerbs, DiffListsWhatChangedBetweenTwoCatalogs) {
  const std::string forward =
      "~ token \"curtsy\": \"Bow\" -> \"Curtsy\"\n"
      "- token \"ghost\": \"Nowhere\"\n"
      "+ token \"hi\": \"Wave\"\n"
      "~ pose \"Bow\": \"You bow.\", \"%n bows.\" -> \"You bow.\", \"%n bows \\\"low\\\"\\tand long.\"\n"
      "+ pose \"Curtsy\": \"You curtsy.\", \"%n curtsies.\"\n"
      "- pose \"Quiet\": \"You think.\", \"\"\n";
  const RunResult result = run({"diff", "content/base.qet", "content/patch.qet"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, forward);

  const RunResult backward = run({"diff", "content/patch", "content/base"});
  EXPECT_EQ(backward.status, 1);
  EXPECT_EQ(
      backward.out,
      "~ token \"curtsy\": \"Curtsy\" -> \"Bow\"\n"
      "+ token \"ghost\": \"Nowhere\"\n"
      "- token \"hi\": \"Wave\"\n"
      "~ pose \"Bow\": \"You bow.\", \"%n bows \\\"low\\\"\\tand long.\" -> \"You bow.\", \"%n bows.\"\n"
      "- pose \"Curtsy\": \"You curtsy.\", \"%n curtsies.\"\n"
      "+ pose \"Quiet\": \"You think.\", \"\"\n");

  // The folder resolves to the patch, as it does for mimecat.
  const RunResult same = run({"diff", "content", "content/patch.qet"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "");

  const RunResult trouble = run({"diff", "content", "content/lore.qet"});
  EXPECT_EQ(trouble.status, 2);
  EXPECT_EQ(trouble.out, "");
  EXPECT_EQ(
      trouble.err,
      "Error: failed to load chat pose table for soul emote catalog\n\nCaused by:\n    Missing asset "
      "eor/portal:0x0E000007 (chat pose table) while reading client data from content/lore.qet.\n");
}

TEST_F(ContentVerbs, DiffJsonGivesBothSidesOfEachDifference) {
  const RunResult result = run({"diff", "--json", "content/base.qet", "content/patch.qet"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(nlohmann::json::parse(result.out), nlohmann::json::parse(R"({"equal": false,
      "tokens": [{"token": "curtsy", "a": "Bow", "b": "Curtsy"},
                 {"token": "ghost", "a": "Nowhere", "b": null},
                 {"token": "hi", "a": null, "b": "Wave"}],
      "poses": [{"pose": "Bow", "a": {"my_emote": "You bow.", "other_emote": "%n bows."},
                 "b": {"my_emote": "You bow.", "other_emote": "%n bows \"low\"\tand long."}},
                {"pose": "Curtsy", "a": null,
                 "b": {"my_emote": "You curtsy.", "other_emote": "%n curtsies."}},
                {"pose": "Quiet", "a": {"my_emote": "You think.", "other_emote": ""}, "b": null}]})"));

  const RunResult same = run({"diff", "--json", "content", "content/patch.qet"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "{\"equal\":true,\"tokens\":[\n],\"poses\":[\n]}\n");

  const RunResult trouble = run({"diff", "--json", "content", "content/lore.qet"});
  EXPECT_EQ(trouble.status, 2);
  EXPECT_EQ(trouble.out, "");
}

// One row per kind of damage the archive reader or a lookup can meet, plus what only a walk of
// the whole index sees. {} in a message is the archive's name.
struct CorruptCase {
  const char* name;
  std::function<std::string()> make;
  std::string problem;
  const char* in_folder = nullptr;  // where mimecat's scan words it differently
};

QetArchiveBuilder one_entry(std::string data, bool compress = false) {
  return QetArchiveBuilder(QetWriter().add("ns", 42, data, {.compress = compress}));
}

template <typename F>
std::string tweaked(QetArchiveBuilder b, F f) {
  f(b);
  return b.bytes();
}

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
       return must(QetWriter().add("eor/portal", kTableId, base_table().substr(0, 30)).build());
     },
     "{}: eor/portal:0x0E000007 (chat pose table): failed to parse chat pose table: failed to "
     "fill whole buffer\n    While parsing field 'chat_pose_hash' in ChatPoseTable"},
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class CheckFinds : public qetpack::testing::QetpackTest,
                   public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CheckFinds, EachDamageWithItsMessage) {
  const CorruptCase& c = GetParam();
  spit(path("case.qet"), c.make());
  const RunResult result = run({"check", "case.qet"});
  EXPECT_EQ(result.status, 1);
  const std::string problem = fmt::format(fmt::runtime(c.problem), "case.qet");
  EXPECT_EQ(result.out.substr(0, result.out.find('\n', problem.size()) + 1), problem + "\n");
  EXPECT_TRUE(result.out.ends_with(": 1 problem in 1 archive\n")) << result.out;
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(All, CheckFinds, ::testing::ValuesIn(kCorruptCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ContentVerbs, CheckPassesGoodContentAndCountsEveryProblemOfAFolder) {
  fs::remove(path("content/bad.qet"));
  const RunResult good = run({"check", "content", "content/patch"});
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_EQ(good.out, "checked 4 archives with 5 entries: no problems\n");

  fs::create_directory(path("broken"));
  for (const CorruptCase& c : kCorruptCases)
    spit(path(fmt::format("broken/{}.qet", c.name)), c.make());
  const RunResult broken = run({"check", "broken"});
  EXPECT_EQ(broken.status, 1);
  std::string expected;
  std::vector<const CorruptCase*> by_name;
  for (const CorruptCase& c : kCorruptCases) by_name.push_back(&c);
  std::sort(by_name.begin(), by_name.end(),
            [](auto* a, auto* b) { return std::string_view(a->name) < b->name; });
  for (const CorruptCase* c : by_name) {
    expected += fmt::format(fmt::runtime(c->in_folder != nullptr ? c->in_folder : c->problem),
                            fmt::format("broken/{}.qet", c->name)) +
                "\n";
  }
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
    if (message.starts_with(archive + ": ")) message.erase(0, archive.size() + 2);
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
TEST_F(ContentVerbs, CheckWarnsOfTokensWhosePoseTheTableLacks) {
  fs::remove(path("content/bad.qet"));
  const RunResult base = run({"check", "content/base.qet"});
  EXPECT_EQ(base.status, 0);
  EXPECT_EQ(base.out,
            "content/base.qet: warning: token \"ghost\" names pose \"Nowhere\", which the table "
            "lacks\n"
            "checked 1 archive with 2 entries: no problems, 1 warning\n");

  spit(path("content/00-typo.qet"),
       must(QetWriter()
                .add("eor/portal", kTableId,
                     must(ChatPoseTableWriter()
                              .set_id(kTableId)
                              .add_pose("hi", "Wvae")
                              .add_pose("wave", "wave")
                              .add_emote("Wave", "You wave.", "%n waves.")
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
      "checked 4 archives with 5 entries: no problems, 2 warnings\n");

  const RunResult json = run({"check", "--json", "content"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(
      json.out,
      "{\"problems\":[\n],\"warnings\":[\n"
      "{\"path\":\"content/00-typo.qet\",\"token\":\"hi\",\"pose\":\"Wvae\",\"did_you_mean\":\"Wave\"},\n"
      "{\"path\":\"content/00-typo.qet\",\"token\":\"wave\",\"pose\":\"wave\",\"did_you_mean\":\"Wave\"}\n"
      "],\"archives\":4,\"entries\":5,\"archives_with_problems\":0}\n");
}

// decode-table's text comes from the table text conversion; these pin which table each SOURCE
// names and where the text goes.
class DecodeTable : public ContentVerbs {
 protected:
  void expect_decoded(const RunResult& result, const std::string& table, bool json,
                      const std::string& what) {
    const auto bytes = std::as_bytes(std::span(table.data(), table.size()));
    auto text = json ? qetpack::table_to_json(bytes) : qetpack::table_to_tsv(bytes);
    ASSERT_TRUE(text) << what << ": " << text.error().message();
    EXPECT_EQ(result.status, 0) << what << ": " << result.err;
    EXPECT_EQ(result.out, *text) << what;
  }
};

TEST_F(DecodeTable, EachKindOfSourceGivesTheTableMimecatWouldRead) {
  fs::copy_file(path("content/base.qet"), path("renamed.bin"));  // an archive by its magic
  spit(path("table.bin"), base_table());
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin_bytes;
    std::string table;
  };
  const Case cases[] = {
      {{"decode-table", "content"}, std::nullopt, patch_table()},
      {{"decode-table", "content/base"}, std::nullopt, base_table()},
      {{"decode-table", "renamed.bin"}, std::nullopt, base_table()},
      {{"decode-table", "table.bin"}, std::nullopt, base_table()},
      {{"decode-table", "-"}, patch_table(), patch_table()},
      {{"decode-table", "-"}, slurp(path("content/base.qet")), base_table()},
      {{"decode-table", "--json", "content"}, std::nullopt, patch_table()},
  };
  for (const Case& c : cases) {
    Invocation invocation{c.args};
    invocation.stdin_bytes = c.stdin_bytes;
    const std::string what = fmt::format("{}", fmt::join(c.args, " "));
    expect_decoded(run(invocation), c.table, c.args[1] == "--json", what);
  }
}

TEST_F(DecodeTable, OutputFileAndFailures) {
  const RunResult to_file = run({"decode-table", "-o", "out.tsv", "content"});
  const std::string table = patch_table();
  const auto text = qetpack::table_to_tsv(std::as_bytes(std::span(table.data(), table.size())));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(slurp(path("out.tsv")), *text);

  fs::create_directory(path("lore"));
  fs::copy_file(path("content/lore.qet"), path("lore/lore.qet"));
  spit(path("table.bin"), base_table());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"decode-table", "ghost"},
       "Error: failed to open QET path ghost\n\nCaused by:\n    Could not resolve an QET archive from ghost.\n"},
      {{"decode-table", "lore"},
       "Error: Missing asset eor/portal:0x0E000007 (chat pose table) while reading client data from lore.\n"},
      {{"decode-table", "content/bad.qet"},
       "Error: failed to open QET archive content/bad.qet\n\nCaused by:\n    Invalid magic for format: QET\n"},
      {{"decode-table", "table.bin", "-o", "table.bin"},
       "Error: refusing to write table.bin: it is the source table.bin\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, 1) << c.args[1];
    EXPECT_EQ(result.err, c.err) << c.args[1];
  }
  EXPECT_EQ(slurp(path("table.bin")), base_table());
}

// decode-table | encode-table through the binary gives back the table's bytes: the sample content's
// tables (decoded from their archives), the largest table and one that strains the text.
TEST_F(DecodeTable, ThenEncodeTableGivesBackTheTableBytes) {
  struct Case {
    std::string name;
    std::string source;  // what decode-table reads
    std::string table;   // the bytes encode-table must write
  };
  std::vector<Case> cases;
  for (const char* archive : {"base.qet", "patch.qet"}) {
    const std::string source = fmt::format("{}/{}", SAMPLE_CONTENT_DIR, archive);
    auto reader = quillmoor::dat::QetReader::open(source);
    ASSERT_TRUE(reader) << archive << ": " << reader.error().message();
    auto table = reader->get_file_by_key({"eor/portal", kTableId});
    ASSERT_TRUE(table) << archive << ": " << table.error().message();
    cases.push_back({archive, source, std::string(table->as_chars())});
  }
  cases.push_back({"65,535 tokens", "full.bin", qetpack::testing::full_table()});
  cases.push_back(
      {"every encoding, awkward texts", "awkward.bin", qetpack::testing::awkward_table()});

  for (const Case& c : cases) {
    if (!c.source.starts_with('/')) spit(path(c.source), c.table);
    const RunResult decoded = run({"decode-table", c.source});
    ASSERT_EQ(decoded.status, 0) << c.name << ": " << decoded.err;
    Invocation encode{{"encode-table", "-", "-"}};
    encode.stdin_bytes = decoded.out;
    const RunResult encoded = run(encode);
    ASSERT_EQ(encoded.status, 0) << c.name << ": " << encoded.err;
    EXPECT_EQ(encoded.out, c.table) << c.name;
  }
}

// A zstd frame of `size` zero bytes in blocks of one repeated byte: a few bytes stand for each
// 128 KiB, so that an entry can ask for more memory than a limit leaves without the test holding
// it.
std::string zero_frame(std::uint32_t size) {
  std::string frame = "\x28\xB5\x2F\xFD";
  frame += '\xA0';  // one segment, its content size in 4 bytes
  for (int shift = 0; shift < 32; shift += 8) frame += static_cast<char>(size >> shift);
  for (std::uint32_t left = size; left > 0;) {
    const std::uint32_t block = std::min<std::uint32_t>(left, 128 * 1024);
    left -= block;
    const std::uint32_t header = block << 3 | 1 << 1 | (left == 0 ? 1 : 0);  // a repeated byte
    for (int shift = 0; shift < 24; shift += 8) frame += static_cast<char>(header >> shift);
    frame += '\0';
  }
  return frame;
}

// Memory the process cannot have says nothing about the archive: the run ends with an error of
// its own, not with a problem counted against the archive.
TEST_F(ContentVerbs, CheckOutOfMemoryIsAnErrorOfTheRunNotAProblem) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  constexpr std::uint32_t kSize = 512u << 20;
  spit(path("big.qet"), tweaked(one_entry(zero_frame(kSize)), [](auto& b) {
         b.set_entry_flags(0, 0x01);
         b.set_entry_size(0, kSize);
       }));
  Invocation check{{"check", "big.qet"}};
  constexpr rlim_t kLimit = rlim_t{256} << 20;  // the run, but not the entry
  check.limits = {{RLIMIT_AS, rlimit{kLimit, kLimit}}};
  const RunResult result = run(check);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Error: failed to check big.qet\n\nCaused by:\n    record 0 (ns:0x0000002A): Cannot "
            "allocate memory (os error 12)\n");
}

// Threads start once a run, for its first entry large enough to share out, and never for small
// ones: a folder of thousands of small archives started a pool's threads for each of them.
TEST_F(ContentVerbs, CheckStartsItsThreadsOnceARunAndNotForSmallEntries) {
  if (qetpack::available_cores() < 2) GTEST_SKIP() << "one core reads on the calling thread";
  fs::create_directory(path("small"));
  fs::create_directory(path("large"));
  for (int i = 0; i < 8; ++i) {
    spit(path(fmt::format("small/{}.qet", i)),
         must(QetWriter().add("ns", 1, "a").add("ns", 2, "b").build()));
    spit(path(fmt::format("large/{}.qet", i)), must(QetWriter()
                                                        .add("ns", 1, std::string(1 << 20, 'a'))
                                                        .add("ns", 2, std::string(1 << 20, 'b'))
                                                        .build()));
  }
  struct Case {
    const char* folder;
    std::uint64_t least, most;
  } const cases[] = {{"small", 0, 0}, {"large", 1, qetpack::available_cores()}};
  for (const Case& c : cases) {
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

TEST_F(ContentVerbs, CheckCountsTwoProblemsOfOneArchiveAsOneArchive) {
  spit(path("twice.qet"),
       tweaked(QetArchiveBuilder(QetWriter().add("ns", 3, "a").add("ns", 5, "b")), [](auto& b) {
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

TEST_F(ContentVerbs, DiffSeesAChangeOfMyEmoteAlone) {
  const auto archive = [](std::string_view my_emote) {
    return must(QetWriter()
                    .add("eor/portal", kTableId,
                         must(ChatPoseTableWriter()
                                  .set_id(kTableId)
                                  .add_pose("wave", "Wave")
                                  .add_emote("Wave", my_emote, "%n waves.")
                                  .build()))
                    .build());
  };
  spit(path("a.qet"), archive("You wave."));
  spit(path("b.qet"), archive("You wave back."));
  const RunResult result = run({"diff", "a.qet", "b.qet"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.out,
            "~ pose \"Wave\": \"You wave.\", \"%n waves.\""
            " -> \"You wave back.\", \"%n waves.\"\n");
}

}  // namespace
