// create, list, extract and encode-table, run as the binary: what they write, where, and what they
// refuse.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>  // mkfifo
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qetpack_fixture.h"
#include "quillmoor_dat/file_descriptor.h"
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
using quillmoor::dat::FileDescriptor;
using quillmoor::dat::QetReader;
using quillmoor::dat::QetWriter;
using quillmoor::testing::Invocation;
using quillmoor::testing::must;
using EntryInfo = QetReader::EntryInfo;

class ArchiveVerbs : public qetpack::testing::QetpackTest {
 protected:
  QetReader open(std::string_view name) const {
    auto reader = QetReader::open(path(name).string());
    if (!reader) throw std::runtime_error(reader.error().message());
    return std::move(*reader);
  }
  std::string entry(std::string_view archive, std::string_view ns, std::uint32_t id) const {
    auto bytes = open(archive).get_file_by_key({ns, id});
    if (!bytes) throw std::runtime_error(bytes.error().message());
    return std::string(bytes->as_chars());
  }
};

// Bytes that do not compress, so that sizes are what they say.
std::string noise(std::size_t n) {
  std::string s;
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    s.push_back(static_cast<char>(x >> 24));
  }
  return s;
}

TEST_F(ArchiveVerbs, FailedCreateLeavesTheArchiveItReplacesAsItWas) {
  spit(path("small.bin"), "small");
  ASSERT_EQ(run({"create", "out.qet", "eor/portal:1=small.bin"}).status, 0);
  const std::string before = slurp(path("out.qet"));
  const auto names = names_in(dir_);

  spit(path("big.bin"), noise(200'000));
  Invocation limited{{"create", "out.qet", "eor/portal:1=big.bin"}};
  limited.limits = {{RLIMIT_FSIZE, rlimit{64 * 1024, 64 * 1024}}};
  const RunResult result = run(limited);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Error: failed to write out.qet\n\nCaused by:\n    File too large (os error 27)\n");
  EXPECT_EQ(slurp(path("out.qet")), before);
  std::vector<std::string> after = names;
  after.insert(std::upper_bound(after.begin(), after.end(), "big.bin"), "big.bin");
  EXPECT_EQ(names_in(dir_), after);  // no temporary file left behind
}

// Pipes and /proc files say their size is 0; the bytes are what counts.
TEST_F(ArchiveVerbs, CreateReadsEveryInputToItsEnd) {
  const std::string piped = noise(300'000);  // beyond a pipe's buffer and a read's chunk
  const std::string proc = slurp("/proc/version");
  ASSERT_FALSE(proc.empty());
  spit(path("file.bin"), "from a file");
  Invocation create{{"create", "out.qet", "ns:1=-", "ns:2=/proc/version", "ns:3=file.bin,zstd"}};
  create.stdin_bytes = piped;
  const RunResult result = run(create);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(entry("out.qet", "ns", 1), piped);
  EXPECT_EQ(entry("out.qet", "ns", 2), proc);
  EXPECT_EQ(entry("out.qet", "ns", 3), "from a file");
}

TEST_F(ArchiveVerbs, CreateRefusesAnEntryOf4GiBBeforeWritingAnything) {
  spit(path("small.bin"), "small");
  spit(path("big.bin"), "");
  fs::resize_file(path("big.bin"), (std::uint64_t{1} << 32) + 60);  // sparse: costs no disk
  const RunResult result = run({"create", "out.qet", "ns:1=small.bin", "ns:2=big.bin"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(
      result.err,
      "Error: failed to read big.bin\n\nCaused by:\n    it holds 4294967356 bytes; an entry holds at most "
      "4294967295\n");
  EXPECT_FALSE(fs::exists(path("out.qet")));
}

// An index of half a million records (30 MB, sparse) that a listing must not hold: it used to
// cost about 100 MB.
TEST_F(ArchiveVerbs, ListMemoryDoesNotGrowWithTheIndex) {
  constexpr std::uint32_t kEntries = 500'000;
  // The header and a one-run metadata block, then an index that exists only as a file length.
  const quillmoor::testing::QetArchiveBuilder head(QetWriter().add_namespace("n"));
  const quillmoor::dat::QetLayout& layout = head.layout();
  quillmoor::testing::QetArchiveBuilder b = quillmoor::testing::QetArchiveBuilder::raw(
      kEntries, layout.index_offset, layout.metadata_size,
      std::string_view(head.bytes()).substr(layout.metadata_offset));
  b.set_namespace_entry_count(0, kEntries);
  spit(path("huge.qet"), b.bytes());
  fs::resize_file(path("huge.qet"), b.index_record(kEntries));

  for (bool json : {false, true}) {
    Invocation list{json ? std::vector<std::string>{"list", "--json", "huge.qet"}
                         : std::vector<std::string>{"list", "huge.qet"}};
    list.stdout_to = quillmoor::testing::ChildStdout::Null;
    const RunResult result = run(list);
    ASSERT_EQ(result.status, 0) << json << ": " << result.err;
#if !defined(__SANITIZE_ADDRESS__)
    // Not under the sanitizers: freed memory waits in their quarantine (256 MiB), so the resident
    // size there counts every row's short-lived strings.
    EXPECT_LT(result.peak_rss_kib, 64 * 1024) << json;
#endif
  }
}

// The archive streams out as its inputs are read: memory does not follow their size.
TEST_F(ArchiveVerbs, CreateMemoryDoesNotGrowWithTheInput) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers hold freed memory in quarantine";
#endif
  spit(path("zeros.bin"), "");
  fs::resize_file(path("zeros.bin"), std::uintmax_t{256} << 20);  // sparse: costs no disk
  const RunResult result = run({"create", "--compress", "-j", "2", "out.qet", "ns:1=zeros.bin"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LT(result.peak_rss_kib, 64 * 1024);
  const QetReader reader = open("out.qet");
  const EntryInfo entry = must(reader.find_entry({"ns", 1}));
  EXPECT_EQ(entry.size, 256U << 20);
  EXPECT_TRUE(entry.is_compressed());
}

// A compression at level 22 takes about 70 MB of its own: pieces there are compressed one at a
// time, whatever -j says (four at once took 205 MiB).
TEST_F(ArchiveVerbs, CreateMemoryStaysBoundedAtTheHighestLevel) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers hold freed memory in quarantine";
#endif
  spit(path("zeros.bin"), "");
  fs::resize_file(path("zeros.bin"), std::uintmax_t{12} << 20);  // three pieces, quick to compress
  const RunResult result = run({"create", "--level", "22", "-j", "4", "out.qet", "ns:1=zeros.bin"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LT(result.peak_rss_kib, 100 * 1024);
  EXPECT_EQ(entry("out.qet", "ns", 1), std::string(std::size_t{12} << 20, '\0'));
}

// -j asks for threads the system may refuse (ulimit -v, a thread limit): the run goes on with
// fewer, or ends with an error; it is never aborted.
TEST_F(ArchiveVerbs, ThreadsTheSystemRefusesEndNoRunBySignal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  const std::string bytes = noise(6 << 20);
  spit(path("a.bin"), bytes);
  ASSERT_EQ(run({"create", "-j", "1", "in.qet", "ns:1=a.bin,zstd"}).status, 0);
  const std::vector<std::vector<std::string>> runs = {
      {"create", "-j", "256", "--compress", "out.qet", "ns:1=a.bin"},
      {"extract", "--all", "-j", "256", "-C", "out", "in.qet"}};
  for (const auto& args : runs) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), "qetpack");
    // Room for the run, not for 256 thread stacks.
    constexpr rlim_t kLimit = rlim_t{400} << 20;
    const RunResult result =
        quillmoor::testing::run_child({.program = QETPACK_PATH,
                                       .argv = std::move(argv),
                                       .cwd = dir_.string(),
                                       .limits = {{RLIMIT_AS, rlimit{kLimit, kLimit}}}});
    EXPECT_TRUE(result.status == 0 || result.status == 1) << args[0] << ": " << result.status;
    if (result.status != 0) {
      EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
    } else if (args[0] == "create") {
      EXPECT_EQ(entry("out.qet", "ns", 1), bytes);
    } else {
      EXPECT_EQ(slurp(path("out/ns/0x00000001")), bytes);
    }
  }
}

// A FIFO named as an entry is read through the descriptor the check of the inputs opened: its
// writer may write as soon as that open returns, long before the entry's turn.
TEST_F(ArchiveVerbs, CreateReadsAFifoEntryFromItsFirstOpen) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  int feed[2];
  ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Entry a, standard input, comes first and waits for the feed.
    if (::dup2(feed[0], STDIN_FILENO) < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(126);
    ::execl(QETPACK_PATH, "qetpack", "create", "out.qet", "a:1=-", "b:2=fifo", nullptr);
    ::_exit(127);
  }
  ::close(feed[0]);
  const auto ignored = std::signal(SIGPIPE, SIG_IGN);
  {
    const FileDescriptor fifo(::open(path("fifo").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(fifo.get(), 0);
    ::poll(nullptr, 0, 300);  // the run is reading entry a by now
    EXPECT_EQ(::write(fifo.get(), "from the fifo", 13), 13);
  }
  std::signal(SIGPIPE, ignored);
  EXPECT_EQ(::write(feed[1], "from stdin", 10), 10);
  ::close(feed[1]);
  int status = 0;
  for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; waited += 50) {
    if (waited == 10'000) ::kill(pid, SIGKILL);  // waiting for a second writer
    ::poll(nullptr, 0, 50);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(entry("out.qet", "a", 1), "from stdin");
  EXPECT_EQ(entry("out.qet", "b", 2), "from the fifo");
}

TEST_F(ArchiveVerbs, EncodeTableRefusesToOverwriteASourceUnderAnotherName) {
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
TEST_F(ArchiveVerbs, EncodeTableWarnsOfPosesTheTableLacks) {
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

TEST_F(ArchiveVerbs, ListJsonIsOneDocumentWithEveryRecord) {
  QetWriter w;
  w.add("eor/portal", 0x0E000007, "table", {.compress = true, .fallback = true})
      .add("eor/portal", 1, "motd", {.type_id = 4, .storage_id = 2, .ignored_flags = 0x80})
      .add_namespace("eor/unused");
  quillmoor::testing::QetArchiveBuilder b(w);
  b.set_entry_name(0, "\xFFodd");  // a record field the reader never judges
  spit(path("a.qet"), b.bytes());

  const RunResult result = run({"list", "--json", "a.qet"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The layout scripts may already take line by line: one record a line.
  EXPECT_EQ(
      result.out,
      fmt::format(
          "{{\"namespaces\":[\"eor/portal\",\"eor/unused\"],\"entries\":[\n"
          "{{\"namespace\":\"\xEF\xBF\xBDodd\",\"namespace_hex\":\"ff6f6464{}\",\"file_id\":1,"
          "\"offset\":{},\"size\":4,\"stored\":4,\"compressed\":false,\"fallback\":false,"
          "\"flags\":128,\"type_id\":4,\"storage_id\":2}},\n"
          "{{\"namespace\":\"eor/portal\",\"file_id\":234881031,\"offset\":{},\"size\":5,"
          "\"stored\":{},\"compressed\":true,\"fallback\":true,\"flags\":5,\"type_id\":0,"
          "\"storage_id\":0}}\n]}}\n",
          std::string(56, '0'), b.layout().data_offsets[0], b.layout().data_offsets[1],
          b.layout().stored_sizes[1]));
  const nlohmann::json doc = nlohmann::json::parse(result.out);
  EXPECT_EQ(doc["namespaces"], nlohmann::json({"eor/portal", "eor/unused"}));
  ASSERT_EQ(doc["entries"].size(), 2U);
  const nlohmann::json& odd = doc["entries"][0];
  EXPECT_EQ(odd["namespace"], "\xEF\xBF\xBDodd");
  EXPECT_EQ(odd["namespace_hex"], "ff6f6464" + std::string(56, '0'));
  EXPECT_EQ(odd["file_id"], 1);
  EXPECT_EQ(odd["flags"], 0x80);
  EXPECT_EQ(odd["type_id"], 4);
  EXPECT_EQ(odd["storage_id"], 2);
  const nlohmann::json& table = doc["entries"][1];
  EXPECT_FALSE(table.contains("namespace_hex"));
  EXPECT_EQ(table["namespace"], "eor/portal");
  EXPECT_EQ(table["file_id"], 0x0E000007);
  EXPECT_EQ(table["size"], 5);
  EXPECT_EQ(table["stored"], b.layout().stored_sizes[1]);
  EXPECT_EQ(table["offset"], b.layout().data_offsets[1]);
  EXPECT_EQ(table["compressed"], true);
  EXPECT_EQ(table["fallback"], true);
}

std::vector<EntryInfo> records(const QetReader& reader) {
  std::vector<EntryInfo> out;
  auto walked = reader.for_each_entry([&](const EntryInfo& entry) {
    out.push_back(entry);
    return true;
  });
  if (!walked) throw std::runtime_error(walked.error().message());
  return out;
}

// Entries of one key keep the order they were given in, so a lookup serves the same one from run
// to run: a sort that was not stable would put another file of the key where the search meets it.
TEST_F(ArchiveVerbs, RepeatedKeysKeepTheOrderTheyWereGivenIn) {
  std::string manifest;
  for (int line = 0; line < 40; ++line) {
    const std::string file = fmt::format("f{:02}", line);
    spit(path(file), file);
    manifest += fmt::format("a\t{}\t-\t{}\n", line % 3, file);
  }
  spit(path("m.tsv"), manifest);
  const RunResult created = run({"create", "--manifest", "m.tsv", "out.qet"});
  ASSERT_EQ(created.status, 0) << created.err;
  // Id 0 takes records 0 to 13 and id 1 records 14 to 26, each in manifest order; the search's
  // first probe, record 19, is the sixth line of id 1.
  EXPECT_EQ(run({"extract", "out.qet", "a", "1"}).out, "f16");
  std::vector<std::string> ids_1;
  const QetReader reader = open("out.qet");
  for (const EntryInfo& e : records(reader)) {
    if (e.file_id == 1) ids_1.emplace_back(must(reader.read_entry(e)).as_chars());
  }
  std::vector<std::string> given;
  for (int line = 1; line < 40; line += 3) given.push_back(fmt::format("f{:02}", line));
  EXPECT_EQ(ids_1, given);
}

TEST_F(ArchiveVerbs, ExtractAllThenCreateFromTheManifestGivesTheSameArchive) {
  QetWriter w;
  w.add("eor/portal", 0x0E000007, noise(100) + std::string(4000, 'r'),
        {.compress = true, .fallback = true})
      .add("eor/portal", 1, "motd\n", {.type_id = 9, .storage_id = 3, .ignored_flags = 0x80})
      .add("dup", 1, "first")
      .add("dup", 1, "second")  // lookups serve one; the copy keeps both, in this order
      .add("../up", 2, "climbs")
      .add(".hidden/x", 3, "dot")
      .add("a//b", 4, "empty part")
      .add("50%", 5, "percent")
      .add("#hash", 6, "hash")  // a manifest line starting with '#' would be a comment
      .add("dup/0x00000001.2", 7, "meets the repeated key's file")
      .add("x", 1, "file")
      .add("x/0x00000001", 8, "meets the file x/0x00000001")
      .add_namespace("eor/unused");
  spit(path("orig.qet"), must(w.build()));

  const RunResult extracted = run({"extract", "--all", "-C", "out", "orig.qet"});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"orig.qet", "out"}));
  const std::pair<const char*, const char*> files[] = {
      {"out/%2E./up/0x00000002", "climbs"},
      {"out/%2Ehidden/x/0x00000003", "dot"},
      {"out/a/%/b/0x00000004", "empty part"},
      {"out/50%25/0x00000005", "percent"},
      {"out/dup/0x00000001", "first"},
      {"out/dup/0x00000001.2", "second"},
      {"out/eor/portal/0x00000001", "motd\n"},
      {"out/#hash/0x00000006", "hash"},
      {"out/dup/%30x00000001.2/0x00000007", "meets the repeated key's file"},
      {"out/x/0x00000001", "file"},
      {"out/x/%30x00000001/0x00000008", "meets the file x/0x00000001"},
  };
  for (const auto& [file, bytes] : files) EXPECT_EQ(slurp(path(file)), bytes) << file;

  const RunResult created = run({"create", "--manifest", "out/.manifest.tsv", "copy.qet"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(run({"list", "--json", "copy.qet"}).out, run({"list", "--json", "orig.qet"}).out);
  const QetReader orig = open("orig.qet"), copy = open("copy.qet");
  const std::vector<EntryInfo> a = records(orig), b = records(copy);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].namespace_bytes, b[i].namespace_bytes) << i;
    EXPECT_EQ(a[i].file_id, b[i].file_id) << i;
    EXPECT_EQ(a[i].flags, b[i].flags) << i;
    EXPECT_EQ(a[i].type_id, b[i].type_id) << i;
    EXPECT_EQ(a[i].storage_id, b[i].storage_id) << i;
    EXPECT_EQ(orig.read_entry(a[i])->as_chars(), copy.read_entry(b[i])->as_chars()) << i;
  }
  EXPECT_EQ(copy.namespaces(), orig.namespaces());
}

TEST_F(ArchiveVerbs, ExtractWritesWhereItIsToldAndNotToATerminal) {
  spit(path("e.bin"), "entry bytes");
  ASSERT_EQ(run({"create", "a.qet", "ns:1=e.bin"}).status, 0);
  const std::string archive = slurp(path("a.qet"));

  const RunResult to_file = run({"extract", "-o", "got.bin", "a", "ns", "1"});  // .qet left out
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(slurp(path("got.bin")), "entry bytes");

  const RunResult onto_archive = run({"extract", "a.qet", "ns", "1", "-o", "a.qet"});
  EXPECT_EQ(onto_archive.status, 1);
  EXPECT_EQ(onto_archive.err, "Error: refusing to write a.qet: it is the archive a.qet\n");
  EXPECT_EQ(slurp(path("a.qet")), archive);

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
TEST_F(ArchiveVerbs, BinaryOutputRefusesATerminalUnlessAsked) {
  if (!quillmoor::testing::can_open_terminal()) GTEST_SKIP() << "no pseudo-terminal";
  spit(path("e.bin"), "entry bytes");
  spit(path("t.tsv"), "[tokens]\nwave\tWave\n");
  struct Case {
    std::vector<std::string> refused;
    std::vector<std::string> asked;
    std::string what;
  };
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

TEST_F(ArchiveVerbs, DashIsStandardInputOrOutput) {
  spit(path("e.bin"), "entry");
  ASSERT_EQ(run({"create", "file.qet", "ns:1=e.bin"}).status, 0);
  const RunResult to_stdout = run({"create", "-", "ns:1=e.bin"});
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, slurp(path("file.qet")));

  Invocation listed{{"list", "-"}};
  listed.stdin_bytes = slurp(path("file.qet"));
  EXPECT_EQ(run(listed).out, run({"list", "file.qet"}).out);
  Invocation extracted{{"extract", "-", "ns", "1"}};
  extracted.stdin_bytes = slurp(path("file.qet"));
  EXPECT_EQ(run(extracted).out, "entry");

  spit(path("t.tsv"), "[tokens]\nwave\tWave\n");
  ASSERT_EQ(run({"encode-table", "t.tsv", "t.bin"}).status, 0);
  Invocation encoded{{"encode-table", "-", "-"}};
  encoded.stdin_bytes = slurp(path("t.tsv"));
  EXPECT_EQ(run(encoded).out, slurp(path("t.bin")));
}

TEST_F(ArchiveVerbs, ManifestMistakesNameTheirLine) {
  spit(path("e.bin"), "x");
  struct Case {
    std::string manifest;
    std::string err;
  };
  const Case cases[] = {
      {"# comment\nns\t0x1\tzstd,shiny\te.bin\n", "Error: m.tsv:2: unknown flag 'shiny'\n"},
      {"ns\t0x1\tzsdt\te.bin\n",
       "Error: m.tsv:1: unknown flag 'zsdt'; a similar flag exists: 'zstd'\n"},
      {"ns\t0x1G\t-\te.bin\n",
       "Error: m.tsv:1: expected a file id such as 0x0E000007 or 234881031\n"},
      {"ns\t1\t-\n",
       "Error: m.tsv:1: expected NAMESPACE<TAB>ID<TAB>FLAGS<TAB>FILE or NAMESPACE alone, found 3 fields\n"},
      {"ns\t1\t-\te.bin\n\nns\t2\t-\te.bin\textra\n",
       "Error: m.tsv:3: expected NAMESPACE<TAB>ID<TAB>FLAGS<TAB>FILE or NAMESPACE alone, found 5 fields\n"},
      {"ns\\q\n", "Error: m.tsv:1: unknown escape '\\q'\n"},
      {"\t1\t-\te.bin\n", "Error: m.tsv:1: Invalid namespace: namespace label cannot be empty\n"},
      {"ns\t1\tlevel=30\te.bin\n", "Error: m.tsv:1: expected a compression level from 1 to 22\n"},
      {"ns\t1\t-\tmissing.bin\n",
       "Error: failed to read ./missing.bin\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {"ns\t1\t-\t-\tfifth\n",
       "Error: m.tsv:1: expected NAMESPACE<TAB>ID<TAB>FLAGS<TAB>FILE or NAMESPACE alone, found 5 fields\n"},
      // A mod's manifest must not pack its user's private files.
      {"ns\t1\t-\te.bin\nns\t2\t-\t/etc/passwd\n",
       "Error: m.tsv:2: FILE is absolute; it must lie in the manifest's folder\n"},
      {"ns\t1\t-\tsub/../../e.bin\n",
       "Error: m.tsv:1: FILE climbs out of the manifest's folder with '..'\n"},
      {std::string("ns\t1\t-\te.bin") + '\0' + ".txt\n",
       "Error: m.tsv:1: FILE holds a zero byte\n"},
      {"ns\t1\t-\tout-link/passwd\n",
       "Error: failed to read ./out-link/passwd\n\nCaused by:\n    a symbolic link leads out of the "
       "manifest's folder\n"},
  };
  fs::create_directory_symlink("/etc", path("out-link"));
  for (const Case& c : cases) {
    spit(path("m.tsv"), c.manifest);
    const RunResult result = run({"create", "--manifest", "m.tsv", "out.qet"});
    EXPECT_EQ(result.status, 1) << c.manifest;
    EXPECT_EQ(result.err, c.err) << c.manifest;
  }
  EXPECT_FALSE(fs::exists(path("out.qet")));
}

// A mod's folder may hold a FIFO where its manifest names a FILE: opening it must not wait for a
// writer that never comes.
TEST_F(ArchiveVerbs, AManifestFileThatIsNotARegularFileIsRefused) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  spit(path("m.tsv"), "ns\t1\t-\tfifo\n");
  // Stands in for a writer, so that a run that does open the FIFO ends instead of hanging.
  std::thread writer(
      [&] { const FileDescriptor fd(::open(path("fifo").c_str(), O_WRONLY | O_CLOEXEC)); });
  const RunResult result = run({"create", "--manifest", "m.tsv", "out.qet"});
  // Lets the writer's open return if the run never opened the FIFO.
  const FileDescriptor release(::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  writer.join();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: failed to read ./fifo\n\nCaused by:\n    not a regular file\n");
  EXPECT_FALSE(fs::exists(path("out.qet")));
}

// A folder prepared by someone else must not redirect what extraction writes.
TEST_F(ArchiveVerbs, ExtractAllNeverWritesThroughLinksInItsFolder) {
  QetWriter w;
  w.add("eor/portal", 0x0E000007, "table").add("x", 1, "entry");
  spit(path("a.qet"), must(w.build()));
  fs::create_directories(path("outside"));
  spit(path("outside/target"), "precious");

  fs::create_directories(path("out/eor/portal"));
  fs::create_symlink(path("outside/target"), path("out/eor/portal/0x0E000007"));
  fs::create_symlink(path("outside/manifest"), path("out/.manifest.tsv"));
  fs::create_directories(path("out/x"));
  ASSERT_EQ(::mkfifo(path("out/x/0x00000001").c_str(), 0600), 0);  // opening it would block
  const RunResult extracted = run({"extract", "--all", "-C", "out", "a.qet"});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(slurp(path("out/eor/portal/0x0E000007")), "table");
  EXPECT_EQ(slurp(path("out/x/0x00000001")), "entry");
  for (const char* file : {"out/eor/portal/0x0E000007", "out/.manifest.tsv", "out/x/0x00000001"})
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path(file)))) << file;

  fs::create_directories(path("linked"));
  fs::create_directory_symlink(path("outside"), path("linked/eor"));
  const RunResult refused = run({"extract", "--all", "-C", "linked", "a.qet"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(
      refused.err,
      "Error: failed to write linked/eor/portal/0x0E000007\n\nCaused by:\n    linked/eor is a "
      "symbolic link; links inside the folder are never followed\n");
  EXPECT_EQ(names_in(path("outside")), std::vector<std::string>{"target"});
  EXPECT_EQ(slurp(path("outside/target")), "precious");
}

TEST_F(ArchiveVerbs, OutputTakesAnyNameTheFileSystemTakes) {
  spit(path("e.bin"), "entry");
  const std::string longest = std::string(251, 'n') + ".qet";
  for (int round = 0; round < 2; ++round) {  // a new file, then a replacement
    const RunResult created = run({"create", longest, "ns:1=e.bin"});
    EXPECT_EQ(created.status, 0) << created.err;
  }
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"e.bin", longest}));
}

// Only namespaces with entries have rows, so an empty one's longer label widens no column.
TEST_F(ArchiveVerbs, ListColumnsFitTheLabelsThatHaveRows) {
  spit(path("a.qet"), must(QetWriter()
                               .add("eor/portal", 1, "welcome")
                               .add_namespace("eor/a-much-longer-empty-label")
                               .build()));
  const RunResult result = run({"list", "a.qet"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "namespaces: 2\n"
            "  eor/a-much-longer-empty-label\n"
            "  eor/portal\n"
            "entries: 1\n"
            "  NAMESPACE   FILE ID           SIZE      STORED  FLAGS\n"
            "  eor/portal  0x00000001           7           7  -\n");
}

// A label is the archive's to choose: in the text listing its control characters show as their
// bytes, so that none reaches the terminal or forges a row, and a backslash is doubled, so that
// no label reads as another. The namespace field of a record is shown the same way.
TEST_F(ArchiveVerbs, ListShowsControlCharactersOfLabelsEscaped) {
  quillmoor::testing::QetArchiveBuilder archive(
      QetWriter().add("a\x1B[2J", 1, "x").add("b\n  c", 2, "y").add("d\\x1B\u0085", 3, "z"));
  archive.set_entry_name(2, "e\x7F");
  spit(path("a.qet"), archive.bytes());
  const RunResult result = run({"list", "a.qet"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "namespaces: 3\n"
            "  a\\x1B[2J\n"
            "  b\\x0A  c\n"
            "  d\\\\x1B\\xC2\\x85\n"
            "entries: 3\n"
            "  NAMESPACE       FILE ID           SIZE      STORED  FLAGS\n"
            "  a\\x1B[2J        0x00000001           1           1  -\n"
            "  b\\x0A  c        0x00000002           1           1  -\n"
            "  e\\x7F           0x00000003           1           1  -\n");
}

TEST_F(ArchiveVerbs, ListJsonQuotesALabelHoldingQuotes) {
  const std::string label = "say \"hi\" \\o/";
  spit(path("a.qet"), must(QetWriter().add(label, 1, "x").build()));
  const RunResult result = run({"list", "--json", "a.qet"});
  ASSERT_EQ(result.status, 0) << result.err;
  const nlohmann::json doc = nlohmann::json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(doc.is_discarded()) << result.out;
  EXPECT_EQ(doc["namespaces"], nlohmann::json({label}));
  EXPECT_EQ(doc["entries"][0]["namespace"], label);
}

// Entries are written on several threads; the damage reported is the first in the index, and no
// manifest claims a tree that is not whole.
TEST_F(ArchiveVerbs, ExtractAllReportsTheFirstDamagedRecordWhateverTheThreads) {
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
    ASSERT_TRUE(open("first.qet").for_each_entry([&](const EntryInfo& entry) {
      if (stored == 0) stored = entry.comp_size;
      return true;
    }));
    // Its last byte cut off: found only once the rest is decoded.
    archive.set_entry_comp_size(0, stored - 1);
    archive.set_entry_size(1, 1);
    spit(path("first.qet"), archive.bytes());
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
    EXPECT_FALSE(fs::exists(path("out/ns/0x0000000A"))) << jobs;
    EXPECT_FALSE(fs::exists(path("out/.manifest.tsv"))) << jobs;
  }
}

// An archive lying in the folder at an entry's path or the manifest's, under any name, would be
// replaced by what is written there; a link there is replaced itself and leaves the archive be.
TEST_F(ArchiveVerbs, ExtractAllRefusesToOverwriteItsOwnArchive) {
  spit(path("one"), "one");
  spit(path("two"), "two");
  ASSERT_EQ(run({"create", "a.qet", "ns:1=one", "ns:2=two"}).status, 0);
  const std::string archive = slurp(path("a.qet"));
  fs::create_directories(path("out/ns"));
  fs::copy_file(path("a.qet"), path("out/ns/0x00000002"));
  const RunResult inside = run({"extract", "--all", "-C", "out", "out/ns/0x00000002"});
  EXPECT_EQ(inside.status, 1);
  EXPECT_EQ(inside.err,
            "Error: refusing to write out/ns/0x00000002: it is the archive out/ns/0x00000002\n");
  EXPECT_EQ(slurp(path("out/ns/0x00000002")), archive);

  fs::remove_all(path("out"));
  fs::create_directories(path("out"));
  fs::create_hard_link(path("a.qet"), path("out/.manifest.tsv"));
  const RunResult at_manifest = run({"extract", "--all", "-C", "out", "a.qet"});
  EXPECT_EQ(at_manifest.status, 1);
  EXPECT_EQ(at_manifest.err,
            "Error: refusing to write out/.manifest.tsv: it is the archive a.qet\n");
  EXPECT_EQ(slurp(path("out/.manifest.tsv")), archive);

  fs::remove_all(path("out"));
  fs::create_directories(path("out/ns"));
  fs::create_hard_link(path("a.qet"), path("out/ns/0x00000001"));
  const RunResult linked = run({"extract", "--all", "-C", "out", "a.qet"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.err, "Error: refusing to write out/ns/0x00000001: it is the archive a.qet\n");
  EXPECT_EQ(slurp(path("a.qet")), archive);

  fs::remove_all(path("out"));
  fs::create_directories(path("out/ns"));
  fs::create_symlink("../../a.qet", path("out/ns/0x00000001"));
  const RunResult through_link = run({"extract", "--all", "-C", "out", "a.qet"});
  EXPECT_EQ(through_link.status, 0) << through_link.err;
  EXPECT_EQ(slurp(path("a.qet")), archive);
  EXPECT_FALSE(fs::is_symlink(path("out/ns/0x00000001")));
}

// Standard input redirected from the archive is the archive too, for -o and for --all.
TEST_F(ArchiveVerbs, ExtractRefusesToOverwriteTheArchiveGivenAsStandardInput) {
  spit(path("one"), "one");
  ASSERT_EQ(run({"create", "a.qet", "ns:1=one"}).status, 0);
  const std::string archive = slurp(path("a.qet"));
  const std::vector<std::vector<std::string>> cases = {
      {"extract", "-", "ns", "1", "-o", "a.qet"},
      {"extract", "--all", "-C", ".", "-"},
  };
  fs::create_directories(path("ns"));
  fs::create_hard_link(path("a.qet"), path("ns/0x00000001"));
  for (const auto& args : cases) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int archive_fd = ::open(path("a.qet").c_str(), O_RDONLY);
      const int null_fd = ::open("/dev/null", O_WRONLY);
      if (archive_fd < 0 || null_fd < 0 || ::dup2(archive_fd, STDIN_FILENO) < 0 ||
          ::dup2(null_fd, STDERR_FILENO) < 0 || ::chdir(dir_.c_str()) != 0) {
        ::_exit(126);
      }
      std::vector<char*> argv{const_cast<char*>("qetpack")};
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(QETPACK_PATH, argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << args[1] << " " << status;
    EXPECT_EQ(slurp(path("a.qet")), archive) << args[1];
    EXPECT_EQ(slurp(path("ns/0x00000001")), archive) << args[1];
  }
}

// Ctrl-C, a kill or a hang-up while the new archive is half written: the old one stays, and no
// file of the run's is left.
TEST_F(ArchiveVerbs, AnInterruptedCreateLeavesTheOldArchiveAndNothingElse) {
  spit(path("a.bin"), noise(1 << 20));
  ASSERT_EQ(run({"create", "out.qet", "a:1=a.bin"}).status, 0);
  const std::string before = slurp(path("out.qet"));
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    int feed[2];
    ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Entry b comes from a pipe that stays open: the run waits there, entry a already written.
      if (::dup2(feed[0], STDIN_FILENO) < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(126);
      ::execl(QETPACK_PATH, "qetpack", "create", "out.qet", "a:1=a.bin", "b:2=-", nullptr);
      ::_exit(127);
    }
    ::close(feed[0]);
    ASSERT_EQ(::write(feed[1], "partial", 7), 7);
    ::poll(nullptr, 0, 300);
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(feed[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal << " " << status;
    EXPECT_EQ(slurp(path("out.qet")), before) << signal;
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"a.bin", "out.qet"})) << signal;
  }
}

}  // namespace
