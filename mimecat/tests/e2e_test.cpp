// Runs the built mimecat on archives made in a temporary directory and compares what it prints.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_dat/qet_writer.h"

namespace mimecat {
namespace {

struct Invocation {
  std::string argv0 = "mimecat";
  std::vector<std::string> args = {};
  std::vector<std::string> env = {};  // exactly the child's environment; no PATH unless given
  bool stdout_reader_gone = false;
  std::optional<rlimit> open_file_limit = std::nullopt;  // the child's RLIMIT_NOFILE; inherited when absent
  bool slow_nonblocking_stdout = false;  // a one-page O_NONBLOCK pipe, read only once it is full
};

struct Finished {
  std::string out;
  std::string err;  // time stamps of log records replaced by <TIME>
  int status;       // exit status, or 128 + signal
};

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Collects both pipes together so that neither child stream can fill up and stall the other.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds = {{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks = {&out, &err};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
}

// Returns once the pipe holds a page or its writers have gone, and a moment later, so that the
// writer meets a full pipe.
void wait_until_full(int fd) {
  for (;;) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued >= 4096) break;
    pollfd hangup{fd, 0, 0};
    if (::poll(&hangup, 1, 1) > 0) break;
  }
  ::poll(nullptr, 0, 100);
}

Finished run_mimecat(const std::string& cwd, Invocation invocation) {
  std::vector<std::string> argv_strings{invocation.argv0};
  argv_strings.insert(argv_strings.end(), invocation.args.begin(), invocation.args.end());
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(invocation.env);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {"", "pipe failed", -1};
  if (invocation.stdout_reader_gone) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  if (invocation.slow_nonblocking_stdout) {
    ::fcntl(out_pipe[1], F_SETPIPE_SZ, 4096);  // best effort: a larger pipe only takes longer to fill
    ::fcntl(out_pipe[1], F_SETFL, ::fcntl(out_pipe[1], F_GETFL) | O_NONBLOCK);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (::chdir(cwd.c_str()) != 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 ||
        ::dup2(err_pipe[1], 2) < 0)
      ::_exit(126);
    if (invocation.open_file_limit && ::setrlimit(RLIMIT_NOFILE, &*invocation.open_file_limit) != 0) ::_exit(126);
    ::execve(MIMECAT_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Finished finished{"", "", -1};
  if (invocation.slow_nonblocking_stdout) wait_until_full(out_pipe[0]);
  drain(out_pipe[0], err_pipe[0], finished.out, finished.err);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  finished.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  static const std::regex kTime(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )", std::regex::multiline);
  finished.err = std::regex_replace(finished.err, kTime, "[<TIME> ");
  return finished;
}

quillmoor::dat::QetWriter catalog_archive() {
  using quillmoor::dat::encode_client_text;
  quillmoor::dat::ChatPoseTableWriter table;
  table.add_pose("wave", "WAVE").add_pose("B", "BOW").add_pose("bow", "BOW").add_pose("nopose", "NOPOSE");
  table.add_pose("shrug", "SHRUG").add_pose(encode_client_text("\xc3\xa9"), "WAVE");
  table.add_emote("WAVE", "You wave.", "%s waves.").add_emote("BOW", "You bow.", "%s bows.");
  table.add_emote("SHRUG", "You shrug.", "");
  quillmoor::dat::QetWriter archive;
  archive.add("eor/portal", 0x0E000007, table.build());
  return archive;
}

// A directory holding cat.qet, with the catalog above, and link, a symbolic link to a directory
// holding the same archive.
class MimecatRun : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mimecat-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const std::filesystem::path root(dir_);
    std::filesystem::create_directory(root / "d");
    for (const auto& path : {root / "cat.qet", root / "d" / "cat.qet"}) {
      auto written = catalog_archive().write_file(path.string());
      ASSERT_TRUE(written) << written.error().message();
    }
    std::filesystem::create_directory_symlink("d", root / "link");
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(dir_);
  }

  static Finished run(Invocation invocation) { return run_mimecat(dir_, std::move(invocation)); }

  static inline std::string dir_;
};

struct RunCase {
  const char* name;
  Invocation invocation;
  int status;
  std::string_view out;
  std::string_view err;
};

class MimecatCases : public MimecatRun, public testing::WithParamInterface<RunCase> {};

TEST_P(MimecatCases, PrintsExactly) {
  const Finished finished = run(GetParam().invocation);
  EXPECT_EQ(finished.status, GetParam().status);
  EXPECT_EQ(finished.out, GetParam().out);
  EXPECT_EQ(finished.err, GetParam().err);
}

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

constexpr std::string_view kFullListing =
    "loaded 6 soul emote tokens and 3 poses\n"
    "B => BOW => %s bows.\n"
    "bow => BOW => %s bows.\n"
    "nopose => NOPOSE => <missing>\n"
    "shrug => SHRUG => \n"
    "wave => WAVE => %s waves.\n"
    "\xc3\xa9 => WAVE => %s waves.\n";

const RunCase kRunCases[] = {
    {"HelpNamesFinalComponentOfArgv0", {"/opt/tools/mimecat-dev", {"--help"}}, 0, kHelp, ""},
    {"VersionAfterFilterWarnings",
     {"renamed", {"cat.qet", "-V"}, {"MIMECAT_LOG=x=loud,a=b=c"}},
     0,
     "quillmoor-tools 0.1.0\n",
     "warning: invalid logging spec 'loud', ignoring it\nwarning: invalid logging spec 'a=b=c', ignoring "
     "it\n"},
    {"NoArguments",
     {"bin/mc", {}},
     2,
     "",
     "error: the following required arguments were not provided:\n  <PATH>\n\n"
     "Usage: mc [OPTIONS] <PATH>\n\nFor more information, try '--help'.\n"},
    {"BadLimit",
     {"mimecat", {"--limit=0x10", "cat.qet"}},
     2,
     "",
     "error: invalid value '0x10' for '--limit <LIMIT>': invalid digit found in string\n\n"
     "Usage: mimecat [OPTIONS] <PATH>\n\nFor more information, try '--help'.\n"},
    {"NoArchiveForPath",
     {"mimecat", {"ghost"}},
     1,
     "",
     "Error: failed to open QET path ghost\n\nCaused by:\n    Could not resolve an QET archive from "
     "ghost.\n"},
    {"UnknownTokenIsCaseSensitive",
     {"mimecat", {"cat.qet", "--token", "WAVE"}},
     1,
     "",
     "Error: unknown soul emote token: WAVE\n"},
    {"Listing", {"mimecat", {"cat.qet"}}, 0, kFullListing, ""},
    {"ListingWithoutExtension",
     {"mimecat", {"cat", "--limit", "2"}},
     0,
     "loaded 6 soul emote tokens and 3 poses\nB => BOW => %s bows.\nbow => BOW => %s bows.\n"
     "... truncated 4 additional tokens; rerun with --limit to see more\n",
     ""},
    {"TokenIgnoresLimit",
     {"mimecat", {"cat.qet", "--token=nopose", "--limit=0"}},
     0,
     "token: nopose\npose: NOPOSE\nmy_emote: <missing>\nother_emote: <missing>\n",
     ""},
    {"TokenResolved",
     {"mimecat", {"--token", "shrug", "cat.qet"}},
     0,
     "token: shrug\npose: SHRUG\nmy_emote: You shrug.\nother_emote: \n",
     ""},
    {"InfoLogGoesToStderr",
     {"mimecat", {"cat.qet", "--limit", "0"}, {"MIMECAT_LOG=info"}},
     0,
     "loaded 6 soul emote tokens and 3 poses\n"
     "... truncated 6 additional tokens; rerun with --limit to see more\n",
     "[<TIME> INFO  quillmoor_content::repository] Mounted content source cat.qet with namespaces "
     "[eor/portal]\n"},
    {"LinkToDirectoryMountsDirectory",
     {"mimecat", {"link", "--limit", "0"}, {"MIMECAT_LOG=info"}},
     0,
     "loaded 6 soul emote tokens and 3 poses\n"
     "... truncated 6 additional tokens; rerun with --limit to see more\n",
     "[<TIME> INFO  quillmoor_content::repository] Mounted content source link/cat.qet with namespaces "
     "[eor/portal]\n"},
    {"LogRegexFiltersMessages",
     {"mimecat", {"cat.qet", "--limit", "0"}, {"MIMECAT_LOG=info/^Skipping"}},
     0,
     "loaded 6 soul emote tokens and 3 poses\n"
     "... truncated 6 additional tokens; rerun with --limit to see more\n",
     ""},
};

INSTANTIATE_TEST_SUITE_P(All, MimecatCases, testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard error is a pipe here, so only the style variable can turn colour on.
TEST_F(MimecatRun, LogStyleAlwaysColoursRecords) {
  const Finished finished =
      run({"mimecat", {"cat.qet", "--limit", "0"}, {"MIMECAT_LOG=info", "MIMECAT_LOG_STYLE=always"}});
  EXPECT_EQ(finished.status, 0);
  EXPECT_TRUE(finished.err.starts_with("\x1b[2m[\x1b[0m")) << finished.err;
  EXPECT_NE(finished.err.find(" \x1b[32mINFO \x1b[0m quillmoor_content::repository\x1b[2m]\x1b[0m Mounted"),
            std::string::npos)
      << finished.err;
}

TEST_F(MimecatRun, UsageErrorsStayPlainWhenStderrIsNoTerminal) {
  const Finished finished = run({"mimecat", {"--bogus"}, {"TERM=xterm", "CLICOLOR=1"}});
  EXPECT_EQ(finished.status, 2);
  EXPECT_TRUE(finished.err.starts_with("error: unexpected argument '--bogus' found\n")) << finished.err;
  EXPECT_EQ(finished.err.find('\x1b'), std::string::npos);
}

TEST_F(MimecatRun, BrokenPipeEndsWithStatus101) {
  Invocation invocation{"mimecat", {"cat.qet"}, {}, true};
  const Finished finished = run(invocation);
  EXPECT_EQ(finished.status, 101);
  EXPECT_EQ(finished.err, "failed printing to stdout: Broken pipe (os error 32)\n");
}

// "many": 40 archives that each hold the catalog, more than a low open-file limit allows.
class MimecatManyArchives : public MimecatRun {
 protected:
  static constexpr int kArchives = 40;
  static void SetUpTestSuite() {
    MimecatRun::SetUpTestSuite();
    const std::filesystem::path many = std::filesystem::path(dir_) / "many";
    std::filesystem::create_directory(many);
    for (int i = 0; i < kArchives; ++i) {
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
  const Finished finished = run({"mimecat", {"many"}, {}, false, rlimit{24, 24}});
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.out, "");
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
  if (ours.rlim_max < 64) GTEST_SKIP() << "hard open-file limit below 64";
  const Finished finished = run({"mimecat", {"many", "--limit", "0"}, {"MIMECAT_LOG=info"}, false, rlimit{16, 64}});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out,
            "loaded 6 soul emote tokens and 3 poses\n"
            "... truncated 6 additional tokens; rerun with --limit to see more\n");
  std::size_t mounted = 0;
  for (std::size_t at = 0; (at = finished.err.find("] Mounted content source many/a", at)) != std::string::npos; ++at)
    ++mounted;
  EXPECT_EQ(mounted, static_cast<std::size_t>(kArchives)) << finished.err;
}

// Some launchers hand over a non-blocking standard output; a slow reader must not end the run.
TEST_F(MimecatRun, NonBlockingStdoutWaitsForTheReader) {
  quillmoor::dat::ChatPoseTableWriter table;
  std::string expected = "loaded 3000 soul emote tokens and 1 poses\n";
  for (int i = 0; i < 3000; ++i) {
    const std::string token = fmt::format("token{:04}", i);
    table.add_pose(token, "P");
    expected += token + " => P => %s does something rather long-winded.\n";
  }
  table.add_emote("P", "You do something.", "%s does something rather long-winded.");
  auto written = quillmoor::dat::QetWriter().add("eor/portal", 0x0E000007, table.build()).write_file(dir_ + "/big.qet");
  ASSERT_TRUE(written) << written.error().message();

  Invocation invocation{"mimecat", {"big.qet", "--limit", "3000"}};
  invocation.slow_nonblocking_stdout = true;
  const Finished finished = run(invocation);
  EXPECT_EQ(finished.status, 0);
  EXPECT_EQ(finished.err, "");
  EXPECT_TRUE(finished.out == expected) << finished.out.size() << " of " << expected.size() << " bytes";
}

}  // namespace
}  // namespace mimecat
