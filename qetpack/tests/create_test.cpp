// create, run as the binary: the archive it writes, what it reads and what it refuses.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>  // mkfifo
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "qetpack_fixture.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_testing/child_process.h"
#include "quillmoor_testing/must.h"

namespace {

namespace fs = std::filesystem;
using qetpack::testing::names_in;
using qetpack::testing::RunResult;
using qetpack::testing::slurp;
using qetpack::testing::spit;
using quillmoor::dat::FileDescriptor;
using quillmoor::dat::QetReader;
using quillmoor::testing::Invocation;
using quillmoor::testing::must;
using EntryInfo = QetReader::EntryInfo;
using qetpack::testing::noise;
using qetpack::testing::records;

class Create : public qetpack::testing::ArchiveTest {};

TEST_F(Create, FailedCreateLeavesTheArchiveItReplacesAsItWas) {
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

// -v tells on standard error, so that an archive written to standard output stays the same bytes,
// and only once the archive is whole: a failed run lists nothing.
TEST_F(Create, CreateVerboseListsTheEntriesApartFromTheArchive) {
  spit(path("one"), "one");
  spit(path("two"), "two");
  fs::create_directories(path("m"));
  spit(path("m/three"), "three");
  spit(path("m/list.tsv"), "ns\t3\t-\tthree\n");
  ASSERT_EQ(run({"create", "plain.qet", "ns:2=two", "ns:1=one", "--manifest", "m/list.tsv"}).status,
            0);
  const std::string plain = slurp(path("plain.qet"));
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-v"}, "ns:0x00000002=two\nns:0x00000001=one\nns:0x00000003=m/three\n"},
      {{"--verbose"}, "ns:0x00000002=two\nns:0x00000001=one\nns:0x00000003=m/three\n"},
      {{"-q"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    for (const char* arg : {"-o", "-", "ns:2=two", "ns:1=one", "--manifest", "m/list.tsv"})
      args.emplace_back(arg);
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 0) << c.flags[0] << ": " << result.err;
    EXPECT_EQ(result.err, c.err) << c.flags[0];
    EXPECT_EQ(result.out, plain) << c.flags[0];
  }

  const RunResult failed = run({"create", "-v", "out.qet", "ns:1=one", "ns:2=absent"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("Error: failed to read absent")) << failed.err;
  EXPECT_FALSE(fs::exists(path("out.qet")));
}

// Pipes and /proc files say their size is 0; the bytes are what counts.
TEST_F(Create, CreateReadsEveryInputToItsEnd) {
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

TEST_F(Create, CreateRefusesAnEntryOf4GiBBeforeWritingAnything) {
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

// The archive streams out as its inputs are read: memory does not follow their size.
TEST_F(Create, CreateMemoryDoesNotGrowWithTheInput) {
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
TEST_F(Create, CreateMemoryStaysBoundedAtTheHighestLevel) {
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
TEST_F(Create, ThreadsTheSystemRefusesEndNoRunBySignal) {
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
TEST_F(Create, CreateReadsAFifoEntryFromItsFirstOpen) {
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

// Entries of one key keep the order they were given in, so a lookup serves the same one from run
// to run: a sort that was not stable would put another file of the key where the search meets it.
TEST_F(Create, RepeatedKeysKeepTheOrderTheyWereGivenIn) {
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

TEST_F(Create, ManifestMistakesNameTheirLine) {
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
TEST_F(Create, AManifestFileThatIsNotARegularFileIsRefused) {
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

TEST_F(Create, OutputTakesAnyNameTheFileSystemTakes) {
  spit(path("e.bin"), "entry");
  const std::string longest = std::string(251, 'n') + ".qet";
  for (int round = 0; round < 2; ++round) {  // a new file, then a replacement
    const RunResult created = run({"create", longest, "ns:1=e.bin"});
    EXPECT_EQ(created.status, 0) << created.err;
  }
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"e.bin", longest}));
}

// Ctrl-C, a kill or a hang-up while the new archive is half written: the old one stays, and no
// file of the run's is left.
TEST_F(Create, AnInterruptedCreateLeavesTheOldArchiveAndNothingElse) {
  spit(path("a.bin"), noise(1 << 20));
  ASSERT_EQ(run({"create", "out.qet", "a:1=a.bin"}).status, 0);
  const std::string before = slurp(path("out.qet"));
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // Entry b comes from a pipe that stays open: the run waits there, entry a already written.
    const int status = run_stopped({"create", "out.qet", "a:1=a.bin", "b:2=-"}, signal);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal << " " << status;
    EXPECT_EQ(slurp(path("out.qet")), before) << signal;
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"a.bin", "out.qet"})) << signal;
  }
}

}  // namespace
