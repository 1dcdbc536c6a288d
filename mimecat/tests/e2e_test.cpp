// Runs the built mimecat on archives made in a temporary directory and compares what it prints.
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/child_process.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/qet_archive_builder.h"
#include "quillmoor_testing/temp_dir.h"

namespace mimecat {
namespace {

using quillmoor::testing::Invocation;

struct Finished {
  std::string out;
  std::string err;  // time stamps of log records replaced by <TIME>
  int status;       // exit status, or 128 + signal
};

// The child's output is passed through untouched and its error text is normalised, so expected
// strings can be compared byte for byte without knowing when the run took place.
Finished run_mimecat(const std::string& cwd, Invocation invocation) {
  auto child = quillmoor::testing::run_command(MIMECAT_BINARY, cwd, std::move(invocation));
  // The multiline flag lets ^ match at the start of each record, not just at the start of the
  // text. The opening bracket and the space after the time are part of the match, so the
  // replacement has to put both back. A coloured record starts with an escape byte instead of the
  // bracket and keeps its real time.
  static const std::regex kTime(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )", std::regex::multiline);
  return {std::move(child.out), std::regex_replace(child.err, kTime, "[<TIME> "), child.status};
}

// The smallest catalog that shows each kind of row: two tokens sharing a pose (B and bow), a token
// whose pose has no entry (nopose), a pose whose second text is empty (shrug), and a token outside
// ASCII. Tokens are added out of order, so a sorted listing cannot come from insertion order. The
// counts and rows in kFullListing and kRunCases depend on these six tokens and three poses.
quillmoor::dat::QetWriter catalog_archive() {
  using quillmoor::dat::encode_client_text;
  quillmoor::dat::ChatPoseTableWriter table;
  table.add_token("wave", "WAVE")
      .add_token("B", "BOW")
      .add_token("bow", "BOW")
      .add_token("nopose", "NOPOSE");
  // The accented token goes in through the client encoding, while kFullListing expects the same
  // UTF-8 bytes back, so the row covers the conversion in both directions.
  table.add_token("shrug", "SHRUG").add_token(encode_client_text("\xc3\xa9"), "WAVE");
  table.add_pose("WAVE", "You wave.", "%s waves.").add_pose("BOW", "You bow.", "%s bows.");
  table.add_pose("SHRUG", "You shrug.", "");
  quillmoor::dat::QetWriter archive;
  archive.add("eor/portal", 0x0E000007, quillmoor::testing::must(table.build()));
  return archive;
}

// A directory holding cat.qet, with the catalog above, and link, a symbolic link to a directory
// holding the same archive.
class MimecatRun : public testing::Test {
 protected:
  // GoogleTest calls this once per suite, and each fixture derived from this one forms a suite of
  // its own, so each starts with a newly made directory. Tests within a suite share it and must
  // not change cat.qet.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<quillmoor::testing::TempDir>();
    const std::filesystem::path root(dir_->path());
    std::filesystem::create_directory(root / "d");
    for (const auto& path : {root / "cat.qet", root / "d" / "cat.qet"}) {
      // A fresh archive is built for each of the two paths. The fatal assertion below returns from
      // the function it stands in, which is why this setup and the helpers like it return void.
      auto written = catalog_archive().write_file(path.string());
      ASSERT_TRUE(written) << written.error().message();
    }
    // The target "d" is relative and is resolved from the directory that holds the link, so it
    // leads to root/d wherever the temporary directory lies.
    std::filesystem::create_directory_symlink("d", root / "link");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Running inside the temporary directory lets the cases pass short relative paths, which then
  // appear in messages as "ghost" or "link/cat.qet" instead of a path that differs from run to
  // run.
  static Finished run(Invocation invocation) {
    return run_mimecat(dir_->path(), std::move(invocation));
  }

  // One variable serves this fixture and those derived from it. That works because suites run one
  // after another, each filling it in its setup and clearing it at its end.
  static inline std::unique_ptr<quillmoor::testing::TempDir> dir_;
};

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores.
struct RunCase {
  const char* name;
  Invocation invocation;
  int status;
  std::string_view out;
  std::string_view err;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of RunCase.
// Without it, a failing case would be described by a dump of the struct's bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// MimecatRun already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class MimecatCases : public MimecatRun, public testing::WithParamInterface<RunCase> {};

TEST_P(MimecatCases, PrintsExactly) {
  const Finished finished = run(GetParam().invocation);
  // Non-fatal checks, so that one failing run shows its status, output and error text together.
  EXPECT_EQ(finished.status, GetParam().status);
  EXPECT_EQ(finished.out, GetParam().out);
  EXPECT_EQ(finished.err, GetParam().err);
}

// The usage line says mimecat-dev because the one case that uses this text passes
// /opt/tools/mimecat-dev as argv[0].
constexpr std::string_view kHelp =
    "Inspect the resolved soul-emote catalog from mounted QET content\n"
    "\n"
    "Usage: mimecat-dev [OPTIONS] <PATH>\n"
    "\n"
    "Arguments:\n"
    "  <PATH>  QET directory or single QET archive to inspect\n"
    "\n"
    "Options:\n"
    "      --token <TOKEN>  Optional soul-emote token to resolve directly, such as wave\n"
    "      --limit <LIMIT>  Limit the number of rows printed for full catalog output [default: 50]\n"
    "  -h, --help           Print help\n"
    "  -V, --version        Print version\n";

// Rows are in byte order: B (0x42) comes before bow (0x62), and the accented token, which starts
// with 0xC3, comes last. A pose without an entry prints <missing>, while a pose with an empty text
// prints nothing after the arrow, leaving a trailing space. The %s is printed as it is stored.
constexpr std::string_view kFullListing =
    "loaded 6 soul emote tokens and 3 poses\n"
    "B => BOW => %s bows.\n"
    "bow => BOW => %s bows.\n"
    "nopose => NOPOSE => <missing>\n"
    "shrug => SHRUG => \n"
    "wave => WAVE => %s waves.\n"
    "\xc3\xa9 => WAVE => %s waves.\n";

// Each row gives arguments, argv[0] and environment, then status, output and error text. In the
// filter case the value x=loud,a=b=c splits at the comma: the first part is faulted for its level
// 'loud', the second as a whole. The truncation note counts what the limit left out: 6 tokens less
// a limit of 2 gives 4. Text after a slash in MIMECAT_LOG is a pattern for messages, so ^Skipping
// drops the "Mounted" record.
const RunCase kRunCases[] = {
    {"HelpNamesFinalComponentOfArgv0", {{"--help"}, "/opt/tools/mimecat-dev"}, 0, kHelp, ""},
    {"VersionAfterFilterWarnings",
     {{"cat.qet", "-V"}, "renamed", {"MIMECAT_LOG=x=loud,a=b=c"}},
     0,
     "quillmoor-tools 0.1.0\n",
     "warning: invalid logging spec 'loud', ignoring it\nwarning: invalid logging spec 'a=b=c', ignoring "
     "it\n"},
    {"NoArguments",
     {{}, "bin/mc"},
     2,
     "",
     "error: the following required arguments were not provided:\n  <PATH>\n\n"
     "Usage: mc [OPTIONS] <PATH>\n\nFor more information, try '--help'.\n"},
    {"BadLimit",
     {{"--limit=0x10", "cat.qet"}, "mimecat"},
     2,
     "",
     "error: invalid value '0x10' for '--limit <LIMIT>': invalid digit found in string\n\n"
     "Usage: mimecat [OPTIONS] <PATH>\n\nFor more information, try '--help'.\n"},
    {"NoArchiveForPath",
     {{"ghost"}, "mimecat"},
     1,
     "",
     "Error: failed to open QET path ghost\n\nCaused by:\n    Could not resolve an QET archive from "
     "ghost.\n"},
    {"UnknownTokenIsCaseSensitive",
     {{"cat.qet", "--token", "WAVE"}, "mimecat"},
     1,
     "",
     "Error: unknown soul emote token: WAVE\n"},
    {"Listing", {{"cat.qet"}, "mimecat"}, 0, kFullListing, ""},
    {"ListingWithoutExtension",
     {{"cat", "--limit", "2"}, "mimecat"},
     0,
     "loaded 6 soul emote tokens and 3 poses\nB => BOW => %s bows.\nbow => BOW => %s bows.\n"
     "... truncated 4 additional tokens; rerun with --limit to see more\n",
     ""},
    {"TokenIgnoresLimit",
     {{"cat.qet", "--token=nopose", "--limit=0"}, "mimecat"},
     0,
     "token: nopose\npose: NOPOSE\nmy_emote: <missing>\nother_emote: <missing>\n",
     ""},
    {"TokenResolved",
     {{"--token", "shrug", "cat.qet"}, "mimecat"},
     0,
     "token: shrug\npose: SHRUG\nmy_emote: You shrug.\nother_emote: \n",
     ""},
    {"InfoLogGoesToStderr",
     {{"cat.qet", "--limit", "0"}, "mimecat", {"MIMECAT_LOG=info"}},
     0,
     "loaded 6 soul emote tokens and 3 poses\n"
     "... truncated 6 additional tokens; rerun with --limit to see more\n",
     "[<TIME> INFO  quillmoor_content::repository] Mounted content source cat.qet with namespaces "
     "[eor/portal]\n"},
    {"LinkToDirectoryMountsDirectory",
     {{"link", "--limit", "0"}, "mimecat", {"MIMECAT_LOG=info"}},
     0,
     "loaded 6 soul emote tokens and 3 poses\n"
     "... truncated 6 additional tokens; rerun with --limit to see more\n",
     "[<TIME> INFO  quillmoor_content::repository] Mounted content source link/cat.qet with namespaces "
     "[eor/portal]\n"},
    {"LogRegexFiltersMessages",
     {{"cat.qet", "--limit", "0"}, "mimecat", {"MIMECAT_LOG=info/^Skipping"}},
     0,
     "loaded 6 soul emote tokens and 3 poses\n"
     "... truncated 6 additional tokens; rerun with --limit to see more\n",
     ""},
};

INSTANTIATE_TEST_SUITE_P(All, MimecatCases, testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard error is a pipe here, so only the style variable can turn colour on.
TEST_F(MimecatRun, LogStyleAlwaysColoursRecords) {
  const Finished finished = run(
      {{"cat.qet", "--limit", "0"}, "mimecat", {"MIMECAT_LOG=info", "MIMECAT_LOG_STYLE=always"}});
  EXPECT_EQ(finished.status, 0);
  // The time stamp follows this prefix and is not replaced in a coloured record, so the test
  // checks the text on either side of it instead of the whole line.
  EXPECT_TRUE(finished.err.starts_with("\x1b[2m[\x1b[0m")) << finished.err;
  EXPECT_NE(finished.err.find(
                " \x1b[32mINFO \x1b[0m quillmoor_content::repository\x1b[2m]\x1b[0m Mounted"),
            std::string::npos)
      << finished.err;
}

TEST_F(MimecatRun, UsageErrorsStayPlainWhenStderrIsNoTerminal) {
  // Both variables speak for colour, so plain output here shows that they do not outweigh standard
  // error being a pipe.
  const Finished finished = run({{"--bogus"}, "mimecat", {"TERM=xterm", "CLICOLOR=1"}});
  EXPECT_EQ(finished.status, 2);
  EXPECT_TRUE(finished.err.starts_with("error: unexpected argument '--bogus' found\n"))
      << finished.err;
  EXPECT_EQ(finished.err.find('\x1b'), std::string::npos);
}

TEST_F(MimecatRun, BrokenPipeEndsWithStatus101) {
  // The last initialiser leaves standard output a pipe that nobody reads. Death by SIGPIPE would
  // show as 128 + 13 = 141, so status 101 proves that the failed write came back as an error and
  // was reported.
  Invocation invocation{{"cat.qet"}, "mimecat", {}, true};
  const Finished finished = run(invocation);
  EXPECT_EQ(finished.status, 101);
  EXPECT_EQ(finished.err, "failed printing to stdout: Broken pipe (os error 32)\n");
}

// Without SIGXFSZ ignored, a file size limit would kill the run without a word.
TEST_F(MimecatRun, AFileSizeLimitOnTheOutputIsAFailedWrite) {
  // The output goes to a regular file because this limit does not apply to pipes. The first line
  // of the listing is already longer than the 10 bytes allowed, so even this small catalog runs
  // into it.
  const quillmoor::testing::ChildResult child =
      quillmoor::testing::run_child({.program = MIMECAT_BINARY,
                                     .argv = {"mimecat", "cat.qet"},
                                     .env = std::vector<std::string>{},
                                     .cwd = dir_->path(),
                                     .limits = {{RLIMIT_FSIZE, rlimit{10, 10}}},
                                     .stdout_file = dir_->file("listing")});
  EXPECT_EQ(child.status, 101);
  EXPECT_EQ(child.err, "failed printing to stdout: File too large (os error 27)\n");
}

// "many": 40 archives that each hold the catalog, more than a low open-file limit allows.
class MimecatManyArchives : public MimecatRun {
 protected:
  // The two tests below depend on this number: it must exceed the limits of 24 and 16 and, with
  // the descriptors a run needs for itself, stay under 64.
  static constexpr int kArchives = 40;
  // This hides the base setup, so it has to call it, and call it first: the base creates the
  // directory that "many" is placed in.
  static void SetUpTestSuite() {
    MimecatRun::SetUpTestSuite();
    const std::filesystem::path many = std::filesystem::path(dir_->path()) / "many";
    std::filesystem::create_directory(many);
    for (int i = 0; i < kArchives; ++i) {
      // Names run from a00.qet to a39.qet; the error pattern below relies on the two digits.
      auto written = catalog_archive().write_file((many / fmt::format("a{:02}.qet", i)).string());
      ASSERT_TRUE(written) << written.error().message();
    }
  }
};

// Skipping an archive the process could not open would let another archive answer, silently.
TEST_F(MimecatManyArchives, RunningOutOfDescriptorsEndsTheRun) {
#if defined(__SANITIZE_ADDRESS__)
  // The vptr check probes memory through a pipe, which a process out of descriptors cannot make; it
  // then reports every virtual call as a bad one.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  // Soft and hard limits are both 24, so the run cannot make room by raising its soft limit, and
  // 40 archives cannot all stay open.
  const Finished finished =
      run({.args = {"many"}, .argv0 = "mimecat", .limits = {{RLIMIT_NOFILE, rlimit{24, 24}}}});
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.out, "");
  // Which archive fails depends on how many descriptors are already in use, so the number is left
  // open, while \1 requires both mentions to name the same archive.
  static const std::regex kReport(
      "Error: failed to open QET directory many\n\nCaused by:\n"
      "    Could not open QET archive many/(a\\d\\d\\.qet): Failed to open file at many/\\1: "
      "Too many open files \\(os error 24\\)\n"
      "    Every mounted archive stays open: raise the limit on open files \\(ulimit -n\\) above the "
      "number of archives and run again\\.\n");
  EXPECT_TRUE(std::regex_match(finished.err, kReport)) << finished.err;
}

TEST_F(MimecatManyArchives, RaisesTheSoftOpenFileLimit) {
  rlimit ours;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  // An unprivileged process cannot raise its hard limit, so the 64 requested below may be out of
  // reach.
  if (ours.rlim_max < 64) GTEST_SKIP() << "hard open-file limit below 64";
  // A soft limit of 16 is too low for 40 archives and a hard limit of 64 is enough, so the run
  // succeeds only if it raises the soft limit itself.
  const Finished finished = run({.args = {"many", "--limit", "0"},
                                 .argv0 = "mimecat",
                                 .env = {"MIMECAT_LOG=info"},
                                 .limits = {{RLIMIT_NOFILE, rlimit{16, 64}}}});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out,
            "loaded 6 soul emote tokens and 3 poses\n"
            "... truncated 6 additional tokens; rerun with --limit to see more\n");
  // Counts one match per mount record; stepping one character past each match keeps the search
  // from finding it again. The catalog is still 6 tokens, since the archives hold the same entry,
  // so this count is what shows that all 40 were mounted.
  std::size_t mounted = 0;
  for (std::size_t at = 0;
       (at = finished.err.find("] Mounted content source many/a", at)) != std::string::npos; ++at)
    ++mounted;
  EXPECT_EQ(mounted, static_cast<std::size_t>(kArchives)) << finished.err;
}

// Some launchers hand over a non-blocking standard output; a slow reader must not end the run.
TEST_F(MimecatRun, NonBlockingStdoutWaitsForTheReader) {
  quillmoor::dat::ChatPoseTableWriter table;
  std::string expected = "loaded 3000 soul emote tokens and 1 poses\n";
  // Zero-padded numbers make the sorted order equal to the insertion order, so the expected text
  // can be built in the same loop. Each row is 56 bytes, about 168 KB in all, well beyond the 64
  // KiB a Linux pipe holds by default.
  for (int i = 0; i < 3000; ++i) {
    const std::string token = fmt::format("token{:04}", i);
    table.add_token(token, "P");
    expected += token + " => P => %s does something rather long-winded.\n";
  }
  table.add_pose("P", "You do something.", "%s does something rather long-winded.");
  auto written = quillmoor::dat::QetWriter()
                     .add("eor/portal", 0x0E000007, quillmoor::testing::must(table.build()))
                     .write_file(dir_->path() + "/big.qet");
  ASSERT_TRUE(written) << written.error().message();

  Invocation invocation{{"big.qet", "--limit", "3000"}, "mimecat"};
  invocation.slow_nonblocking_stdout = true;
  const Finished finished = run(invocation);
  EXPECT_EQ(finished.status, 0);
  EXPECT_EQ(finished.err, "");
  // Compared as a bool so that a failure prints two sizes instead of two long listings.
  EXPECT_TRUE(finished.out == expected)
      << finished.out.size() << " of " << expected.size() << " bytes";
}

// Enough rows for the listing's two threads, which widen a pipe and end it early: the bytes and the
// statuses are those of any other standard output.
class MimecatLongListing : public MimecatRun {
 protected:
  static constexpr int kRows = 5000;
  static void SetUpTestSuite() {
    MimecatRun::SetUpTestSuite();
    quillmoor::dat::ChatPoseTableWriter table;
    expected_ = fmt::format("loaded {} soul emote tokens and 1 poses\n", kRows);
    for (int i = 0; i < kRows; ++i) {
      const std::string token = fmt::format("t{:05}", i);
      // Every third token names pose Q, which is never added, so long and short rows alternate and
      // a misplaced block of rows would change the text.
      table.add_token(token, i % 3 == 0 ? "Q" : "P");
      // The tests that compare this text run with a limit of kRows - 1, so the last token is left
      // to the truncation note.
      if (i < kRows - 1)
        expected_ += token + (i % 3 == 0 ? " => Q => <missing>\n" : " => P => %s nods.\n");
    }
    // Written after the rows, from the last buffer: the end must not come before it.
    expected_ += "... truncated 1 additional tokens; rerun with --limit to see more\n";
    table.add_pose("P", "You nod.", "%s nods.");
    auto written = quillmoor::dat::QetWriter()
                       .add("eor/portal", 0x0E000007, quillmoor::testing::must(table.build()))
                       .write_file(dir_->path() + "/long.qet");
    ASSERT_TRUE(written) << written.error().message();
  }
  static inline std::string expected_;
};

TEST_F(MimecatLongListing, SameBytesThroughAPipeAFileAndASlowNonBlockingPipe) {
  const Invocation listing{{"long.qet", "--limit", std::to_string(kRows - 1)}, "mimecat"};
  Invocation to_file = listing;
  to_file.stdout_file = dir_->file("long-listing");
  Invocation slow = listing;
  slow.slow_nonblocking_stdout = true;
  // Each way of receiving the output is held to the same expected_, so the three are also equal to
  // one another.
  for (const auto& [name, invocation] :
       {std::pair{"pipe", listing}, std::pair{"file", to_file}, std::pair{"slow", slow}}) {
    SCOPED_TRACE(name);
    Finished finished = run(invocation);
    // Output sent to a file has to be read back from there, in binary, before the shared checks
    // below.
    if (!invocation.stdout_file.empty()) {
      std::ifstream in(invocation.stdout_file, std::ios::binary);
      finished.out.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.err, "");
    EXPECT_TRUE(finished.out == expected_)
        << finished.out.size() << " of " << expected_.size() << " bytes";
  }
}

TEST_F(MimecatLongListing, ReaderGoneIsStatus101) {
  Invocation invocation{{"long.qet", "--limit", std::to_string(kRows)}, "mimecat"};
  invocation.stdout_reader_gone = true;
  const Finished finished = run(invocation);
  EXPECT_EQ(finished.status, 101);
  EXPECT_EQ(finished.err, "failed printing to stdout: Broken pipe (os error 32)\n");
}

// Archives whose sizes claim more memory than the process may have: each run ends with the
// system's "Cannot allocate memory" and status 1, never an abort.
class MimecatOutOfMemory : public MimecatRun {
 protected:
  // Enough for the program to start and work, yet less than half of the 4 GiB that the made-up
  // sizes claim.
  static constexpr rlim_t kLimit = 2'000'000'000;

  // `bytes` as an archive at `name`, made sparse up to `length` bytes.
  static void write_sparse(const std::string& name, const std::string& bytes,
                           std::uint64_t length) {
    const std::filesystem::path path = std::filesystem::path(dir_->path()) / name;
    auto written = quillmoor::dat::write_file(path.string(), bytes);
    ASSERT_TRUE(written) << written.error().message();
    // Growing the file this way adds a hole that reads as zeros and takes next to no disk space,
    // so multi-gigabyte claims can be backed by a file of that length.
    std::filesystem::resize_file(path, length);
  }

  static Finished run_limited(const std::string& path, rlim_t limit = kLimit) {
    Invocation invocation{{path}, "mimecat"};
    // Limits address space, so an oversized allocation is refused when it is requested, whatever
    // memory the machine has free.
    invocation.limits = {{RLIMIT_AS, rlimit{limit, limit}}};
    return run(invocation);
  }
};

// With two causes the report numbers them from 0; the single cause expected in
// DecodedTextsOutgrowingMemory carries no number.
constexpr std::string_view kEntryOutOfMemory =
    "Error: failed to load chat pose table for soul emote catalog\n\nCaused by:\n"
    "    0: IO error: Cannot allocate memory (os error 12)\n"
    "    1: Cannot allocate memory (os error 12)\n";

TEST_F(MimecatOutOfMemory, EntriesAndMetadataClaimingGigabytes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#endif
  constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
  // Stored and compressed entries must both end in the same report.
  for (const bool compress : {false, true}) {
    quillmoor::testing::QetArchiveBuilder b(quillmoor::dat::QetWriter().add(
        "eor/portal", 0x0E000007, "a table", {.compress = compress}));
    b.set_entry_comp_size(0, 0xFFFF'FFF0);  // stored bytes in the sparse part of the file
    // The claim is 16 bytes short of 4 GiB, so this length leaves 4112 bytes for what precedes the
    // entry's data. The claimed range therefore lies inside the file, and memory is what runs out,
    // not the file.
    write_sparse("claim.qet", b.bytes(), k4GiB + 4096);
    const Finished finished = run_limited("claim.qet");
    EXPECT_EQ(finished.status, 1) << compress;
    EXPECT_EQ(finished.out, "") << compress;
    EXPECT_EQ(finished.err, kEntryOutOfMemory) << compress;
  }

  // Namespace metadata of 4 GiB right after the header.
  write_sparse(
      "meta.qet",
      quillmoor::testing::QetArchiveBuilder::raw(0, 24 + 0xFFFF'FFFFull, 0xFFFF'FFFF).bytes(),
      24 + 0xFFFF'FFFFull);
  // The file is exactly as long as its 24-byte header plus the claimed metadata. The failure comes
  // while the archive is being opened, so the report names the path and ends with advice, unlike
  // the entry failures above.
  const Finished finished = run_limited("meta.qet");
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.out, "");
  EXPECT_EQ(
      finished.err,
      "Error: failed to open QET path meta.qet\n\nCaused by:\n"
      "    Could not open QET archive meta.qet: IO error: Cannot allocate memory (os error 12)\n"
      "    The system is out of memory: free some and run again.\n");
}

// 30 MB of texts that decode to twice their size, under a limit of 64 MB.
TEST_F(MimecatOutOfMemory, DecodedTextsOutgrowingMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#endif
  quillmoor::dat::ChatPoseTableWriter table;
  // Each 0xE9 byte becomes two bytes in UTF-8. 240 poses with two texts of 65,000 bytes make 31.2
  // MB, or 62.4 MB decoded, which leaves less than 2 MB of the limit for the program and
  // everything else.
  const std::string accented(65'000, '\xE9');
  for (int i = 0; i < 240; ++i) {
    table.add_token(fmt::format("t{}", i), fmt::format("P{}", i));
    table.add_pose(fmt::format("P{}", i), accented, accented);
  }
  auto written = quillmoor::dat::QetWriter()
                     .add("eor/portal", 0x0E000007, quillmoor::testing::must(table.build()),
                          {.compress = true})
                     .write_file(dir_->path() + "/texts.qet");
  ASSERT_TRUE(written) << written.error().message();
  const Finished finished = run_limited("texts.qet", 64'000'000);
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.out, "");
  EXPECT_EQ(finished.err,
            "Error: failed to load chat pose table for soul emote catalog\n\nCaused by:\n"
            "    Cannot allocate memory (os error 12)\n");
}

// Limits from too little to start the program up to enough to run it: somewhere in between there
// is too little even for the exception that reports it, which the runtime would answer with an
// abort. Below the loader's first words, the system itself kills the program in exec.
TEST_F(MimecatOutOfMemory, TooLittleToStartIsAnErrorNeverASignal) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#endif
  constexpr rlim_t kStep = 16 * 1024;
  bool loaded = false;
  bool ran = false;
  // Climbs from 512 KiB in steps of 16 KiB and stops at the first limit under which --help
  // succeeds. That command needs no archive, so the runs measure startup alone.
  for (rlim_t limit = 512 * 1024; !ran && limit < 64 * 1024 * 1024; limit += kStep) {
    Invocation invocation{{"--help"}, "mimecat"};
    invocation.limits = {{RLIMIT_AS, rlimit{limit, limit}}};
    const Finished finished = run(invocation);
    // Stays true once a run has ended without a signal. Kills before that point are passed over;
    // from then on, every larger limit must end without one too.
    loaded = loaded || finished.status < 128;
    if (!loaded) continue;
    ASSERT_LT(finished.status, 128) << limit << " bytes: " << finished.err;
    // The wording is checked for status 1 alone, because other statuses can come from the dynamic
    // loader, which fails with a message of its own.
    if (finished.status == 1) {
      EXPECT_EQ(finished.err, "Error: Cannot allocate memory (os error 12)\n");
    }
    ran = finished.status == 0;
  }
  // Without this, a program that never managed to start below 64 MiB would pass, since the loop
  // would simply run out.
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace mimecat
