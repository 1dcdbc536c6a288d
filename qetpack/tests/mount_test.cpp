// qetpack mount, through the kernel: the tree against extract's, reads anywhere in an entry, bad
// archives and unmounting. Skips where FUSE cannot be used (no /dev/fuse, no right to mount).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qetpack_fixture.h"

// POSIX leaves this declaration to the program; it is passed to posix_spawn so the server gets the
// test's environment.
extern char** environ;

namespace qetpack::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A mounted file system has a device number of its own, so a mount point differs from its parent
// directory. When either stat fails the answer is false.
bool is_mount_point(const fs::path& path) {
  struct stat here, parent;
  return ::stat(path.c_str(), &here) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
         here.st_dev != parent.st_dev;
}

// Waits up to `limit` for `done`; whether it came.
template <typename Done>
bool wait_for(Done&& done, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    if (done()) return true;
  }
  // One last look after the deadline, so a limit of 0 ms still checks once; wait_exit(0ms) relies
  // on that.
  return done();
}

// A foreground `qetpack mount`, its log in a file; always unmounted and reaped.
class Mounted {
 public:
  // Starts the server and returns once the mount is there, the child has ended or 10 seconds have
  // passed. It does not throw for a server that fails to mount: up() tells, and log() has the
  // reason.
  Mounted(const fs::path& content, fs::path point, const fs::path& log,
          std::vector<std::string> options = {})
      : point_(std::move(point)), log_(log) {
    fs::create_directories(point_);
    std::vector<std::string> args = {"qetpack", "mount", "-f"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(content.string());
    args.push_back(point_.string());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must be complete before this loop and
    // must outlive the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stderr goes to the log file, emptied first, so log() shows this run's messages
    // only.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The signals this test sends reach the child whatever the runner ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The default set above has no effect without this flag. Signals ignored by a parent stay
    // ignored across exec, and then SIGINT or SIGTERM would not end the server.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // posix_spawn returns its error instead of setting errno. A pid of -1 makes the wait, the
    // watchdog and the destructor's reaping pass over a child that never started.
    if (posix_spawn(&pid_, QETPACK_PATH, &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Watching for exit too means that a server that refuses to mount ends the wait at once, not
    // after the full 10 seconds.
    if (pid_ > 0) up_ = wait_for([&] { return is_mount_point(point_) || exited(); });
    // The wait also ends on exit or timeout, so the mount itself is looked at again.
    up_ = up_ && is_mount_point(point_);
    // A server that stops answering would leave the test's reads waiting: killed, it aborts the
    // connection and they fail instead.
    if (pid_ > 0) {
      watchdog_ = std::jthread([this](std::stop_token stop) {
        std::mutex mutex;
        std::unique_lock lock(mutex);
        // The predicate is false throughout, so wait_for returns false both after 60 seconds and
        // on a stop request; the next line tells the two apart. It also checks reaped_, since a
        // reaped pid may by then belong to another process.
        if (!std::condition_variable_any().wait_for(lock, stop, 60s, [] { return false; }))
          if (!stop.stop_requested() && !reaped_) ::kill(pid_, SIGKILL);
      });
    }
  }
  // The order matters. The watchdog is joined first, so it cannot signal a pid that is reaped
  // below. The lazy unmount works even with files still open and lets the server finish by itself;
  // only one that is still running after 5 seconds is killed, and then waited for without a limit.
  ~Mounted() {
    watchdog_.request_stop();
    if (watchdog_.joinable()) watchdog_.join();
    if (is_mount_point(point_)) ::umount2(point_.c_str(), MNT_DETACH);
    if (pid_ > 0 && !wait_exit(5s)) {
      ::kill(pid_, SIGKILL);
      reaped_ = true;
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  bool up() const { return up_; }
  const fs::path& point() const { return point_; }
  pid_t pid() const { return pid_; }
  std::string log() const { return slurp(log_); }

  // Waits for the server to end; its exit status, or nothing when it is still running.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so its status is kept and later calls answer from it.
    if (status_) return status_;
    wait_for([&] { return exited(); }, limit);
    return status_;
  }

 private:
  // Asks without blocking whether the child has ended, and reaps it if so. While it runs, waitpid
  // gives 0, which counts as not exited, as does an error.
  bool exited() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    reaped_ = true;
    // Death by signal becomes 128 plus the signal number, as in a shell: SIGKILL, 9, gives 137,
    // which cannot be taken for a clean exit of 0.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  fs::path point_, log_;
  pid_t pid_ = -1;
  bool up_ = false;
  std::optional<int> status_;
  // Atomic because the watchdog thread reads it while the test's thread may be setting it.
  std::atomic<bool> reaped_{false};
  // Declared last so that it is destroyed, and so joined, before the members its thread uses.
  std::jthread watchdog_;
};

// Why FUSE cannot be tried here, or nothing.
std::optional<std::string> fuse_unusable() {
  // Opening the device is only a first test: mounting can still be refused, which SKIP_UNLESS_UP
  // catches later.
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fmt::format("/dev/fuse cannot be opened: {}", std::strerror(errno));
  ::close(fd);
  return std::nullopt;
}

// Every byte of `path` read through pread at `offset`, `n` of them; errno when it failed.
std::pair<std::string, int> read_at(const fs::path& path, std::uint64_t offset, std::size_t n) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", errno};
  std::string out(n, '\0');
  const ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(offset));
  // errno is saved before close, which could overwrite it.
  const int error = got < 0 ? errno : 0;
  ::close(fd);
  // Cuts the buffer to what pread gave: an offset at or past the end yields an empty string with
  // error 0, not a failure.
  out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return {out, error};
}

// Base of the mount tests. A skip in SetUp keeps the test body from running at all, so machines
// without a usable /dev/fuse report skips instead of failures.
class MountTest : public QetpackTest {
 protected:
  void SetUp() override {
    QetpackTest::SetUp();
    if (auto why = fuse_unusable()) GTEST_SKIP() << *why;
  }

  // Mounted, or the test skips with the reason the server gave.
  std::unique_ptr<Mounted> mount(const fs::path& content, std::vector<std::string> options = {},
                                 std::string_view name = "mnt") {
    // The mount point and the log are both named after `name`, so a second mount in the same test
    // needs a name of its own. The result may be a mount that is not up; callers put
    // SKIP_UNLESS_UP right after.
    auto m = std::make_unique<Mounted>(content, path(name), path(fmt::format("{}.log", name)),
                                       std::move(options));
    return m;
  }

  // `entries` is passed on as it stands, so it can hold options such as --level or --manifest as
  // well as entries.
  void create(const std::string& archive, std::vector<std::string> entries) {
    std::vector<std::string> args = {"create", archive};
    args.insert(args.end(), entries.begin(), entries.end());
    const auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper, and the test would go on without a mount.
#define SKIP_UNLESS_UP(m)                                                        \
  do {                                                                           \
    if (!(m)->up()) GTEST_SKIP() << "the mount did not come up: " << (m)->log(); \
  } while (0)

// The expected tree: for every key of every archive, the bytes of the winner `which` names.
void expect_tree_of_winners(const fs::path& content, const fs::path& expected,
                            const std::vector<std::string>& archives,
                            const std::function<RunResult(std::vector<std::string>)>& run) {
  // Each archive is extracted whole to a directory of its own; then only the files whose key that
  // archive wins are copied to the expected tree.
  for (const std::string& archive : archives) {
    const fs::path out = expected.parent_path() / ("x-" + archive);
    const auto all = run({"extract", "--all", "-C", out.string(), (content / archive).string()});
    ASSERT_EQ(all.status, 0) << all.err;
    std::istringstream manifest(slurp(out / ".manifest.tsv"));
    for (std::string line; std::getline(manifest, line);) {
      // Comment lines and lines without a tab carry no entry.
      if (line.empty() || line[0] == '#' || line.find('\t') == std::string::npos) continue;
      std::vector<std::string> fields;
      std::istringstream split(line);
      for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
      // Fields 0 and 1 are the key that `which` looks up; field 3 is the file's path below the
      // extraction directory.
      const auto which = run({"which", "--json", content.string(), fields[0], fields[1]});
      const auto winner = nlohmann::json::parse(which.out)["winner"]["path"].get<std::string>();
      if (fs::path(winner).filename() != archive) continue;
      fs::create_directories((expected / fields[3]).parent_path());
      // copy_file throws when the target exists, so two records that claim the same path cannot
      // hide each other.
      fs::copy_file(out / fields[3], expected / fields[3]);
    }
  }
}

TEST_F(MountTest, TreeIsExtractAllOfTheWinners) {
  spit(path("a"), "alpha");
  spit(path("b"), std::string(300'000, 'b'));
  spit(path("c"), "patched");
  spit(path("d"), "fallback only");
  fs::create_directories(path("content"));
  // base: two namespaces, so it comes first; its table is a fallback, patch's regular one wins.
  create("content/base.qet", {"eor/portal:0x0E000007=a,fallback", "eor/portal:1=b,zstd",
                              ".odd/0x%:5=a", "eor/lore:2=d,fallback", "Con .txt/a?:6=a"});
  // Key 1 is the reverse case: patch has only a fallback for it, so base's regular entry wins. Key
  // 9 is in patch alone, and eor/lore:2 shows that a fallback without a rival is still served.
  create("content/patch.qet",
         {"eor/portal:0x0E000007=c", "eor/portal:1=c,fallback", "eor/portal:9=d,zstd"});
  const auto m = mount(path("content"));
  SKIP_UNLESS_UP(m);
  expect_tree_of_winners(path("content"), path("expected"), {"base.qet", "patch.qet"},
                         [this](std::vector<std::string> a) { return run(std::move(a)); });
  // diff -r reports names found on one side only as well as differing bytes, so status 0 means the
  // trees are equal.
  const auto diff = quillmoor::testing::run_command(
      "/usr/bin/diff", dir_.string(),
      {.args = {"-r", path("expected").string(), m->point().string()}, .inherit_env = true});
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  // The diff compares two outputs of the same program; these two checks pin the escaped names
  // themselves, such as %2E for a leading dot and %3F for a question mark.
  EXPECT_TRUE(fs::exists(m->point() / "%2Eodd/%30x%25/0x00000005"));
  EXPECT_TRUE(fs::exists(m->point() / "%43on .txt/a%3F/0x00000006"));

  // One archive: its own records, the fallback that loses included.
  const auto patch = mount(path("content"), {"--archive", "patch.qet"}, "patch");
  SKIP_UNLESS_UP(patch);
  // The merged tree has base's 300,000 bytes under this name; with --archive the losing fallback
  // shows instead.
  EXPECT_EQ(slurp(patch->point() / "eor/portal/0x00000001"), "patched");
  EXPECT_EQ(names_in(patch->point() / "eor/portal"),
            (std::vector<std::string>{"0x00000001", "0x00000009", "0x0E000007"}));
}

// extract --all numbers a key's records without end; so must the tree, past what a short holds.
TEST_F(MountTest, EveryRecordOfAMuchRepeatedKeyHasItsOwnName) {
  spit(path("f"), "v");
  std::string manifest;
  // 65,537 records are one more than 16 bits can tell apart, so a counter that wraps would give
  // some name twice.
  for (int i = 0; i < 65'537; ++i) manifest += "ns\t0x00000001\tplain\tf\n";
  spit(path("m.tsv"), manifest);
  fs::create_directories(path("content"));
  create("content/dup.qet", {"--manifest", path("m.tsv").string()});
  const auto m = mount(path("content"), {"--archive", "dup.qet"});
  SKIP_UNLESS_UP(m);
  const std::vector<std::string> names = names_in(m->point() / "ns");
  EXPECT_EQ(names.size(), 65'537u);
  // adjacent_find compares neighbours only, so this check needs names_in to return sorted names.
  EXPECT_TRUE(std::adjacent_find(names.begin(), names.end()) == names.end()) << "a name twice";
  for (const char* name : {"0x00000001.65535", "0x00000001.65536", "0x00000001.65537"})
    EXPECT_TRUE(fs::exists(m->point() / "ns" / name)) << name;
}

TEST_F(MountTest, ReadsAnywhereGiveExtractsBytes) {
  // Over 4 MiB, so stored as several frames; text-like, so it compresses.
  std::string big;
  // The fixed seed gives the same data, offsets and lengths on every run, so a failure can be
  // repeated.
  std::mt19937 random(7);
  while (big.size() < (9u << 20)) big += fmt::format("line {} {}\n", big.size(), random() % 1000);
  spit(path("big"), big);
  fs::create_directories(path("content"));
  // The same bytes are stored once compressed and once plain, so both ways of reading face the
  // same checks.
  create("content/one.qet", {"--level", "1", "data:0x10=big,zstd", "data:0x11=big"});
  const auto m = mount(path("content"));
  SKIP_UNLESS_UP(m);
  for (const char* name : {"0x00000010", "0x00000011"}) {
    const fs::path file = m->point() / "data" / name;
    EXPECT_EQ(fs::file_size(file), big.size());
    for (int i = 0; i < 200; ++i) {
      // Offsets run up to 9 bytes past the end, and lengths up to 300,000, so some reads may start
      // beyond the file or cross its end.
      const std::uint64_t offset = random() % (big.size() + 10);
      const std::size_t n = 1 + random() % (300'000);
      const auto [bytes, error] = read_at(file, offset, n);
      ASSERT_EQ(error, 0) << name << " at " << offset;
      // substr cuts a range that crosses the end but throws when it starts beyond it, hence the
      // separate case.
      ASSERT_EQ(bytes, offset >= big.size() ? std::string() : big.substr(offset, n))
          << name << " at " << offset << " for " << n;
    }
  }
}

// Three kinds of damage, each in its own archive, must fail only the reads they touch: a broken
// frame, a file that grew, and one rewritten with its size and times restored.
TEST_F(MountTest, BadEntryOrChangedArchiveIsEioAndTheServerStaysUp) {
  spit(path("x"), std::string(50'000, 'x') + "end");
  fs::create_directories(path("content"));
  create("content/bad.qet", {"n:1=x,zstd", "n:2=x"});
  create("content/good.qet", {"m:1=x"});
  create("content/same.qet", {"k:1=x"});
  // Break entry 1's frame magic: a frame's content has no checksum to catch other damage.
  const auto listed = run({"list", "--json", path("content/bad.qet").string()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto entry = nlohmann::json::parse(listed.out)["entries"][0];
  {
    std::fstream f(path("content/bad.qet"), std::ios::in | std::ios::out | std::ios::binary);
    // The listed offset is where the entry's stored bytes begin, so one changed byte there spoils
    // the magic. The stream closes with the block, which puts the byte on disk before the mount.
    f.seekp(entry["offset"].get<std::int64_t>());
    f.put('\x5A');
  }
  const auto m = mount(path("content"));
  SKIP_UNLESS_UP(m);
  EXPECT_EQ(read_at(m->point() / "n/0x00000001", 0, 10).second, EIO);
  EXPECT_NE(m->log().find("failed to read n:0x00000001"), std::string::npos) << m->log();
  // The plain entry beside the broken one still reads. It has 50,003 bytes, so from offset 49,999
  // only 4 of the 10 asked for are left.
  EXPECT_EQ(read_at(m->point() / "n/0x00000002", 49'999, 10).first, "xend");

  // good.qet grows underneath: its entry is refused, not served from the new file.
  { std::ofstream(path("content/good.qet"), std::ios::app) << "more"; }
  EXPECT_EQ(read_at(m->point() / "m/0x00000001", 0, 10).second, EIO);
  EXPECT_NE(m->log().find("changed since it was mounted"), std::string::npos) << m->log();

  // same.qet rewritten in place, its size and time put back as they were: still refused.
  {
    struct stat before;
    ASSERT_EQ(::stat(path("content/same.qet").c_str(), &before), 0);
    std::fstream f(path("content/same.qet"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(nlohmann::json::parse(run({"list", "--json", path("content/same.qet").string()}).out)
                ["entries"][0]["offset"]
                    .get<std::int64_t>());
    f.put('y');
    // Closed before the times are put back: a later flush would set a new modification time.
    f.close();
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    // This restores access and modification time, but the change time cannot be set this way and
    // still moves on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path("content/same.qet").c_str(), times, 0), 0);
  }
  EXPECT_EQ(read_at(m->point() / "k/0x00000001", 0, 10).second, EIO);
  // Nothing returned means that the server is still running after all three refusals.
  EXPECT_FALSE(m->wait_exit(0ms));
}

struct UnmountCase {
  const char* name;
  int signal;  // 0: fusermount3 -u
};

// Without this, GoogleTest would print the struct's raw bytes in its messages.
void PrintTo(const UnmountCase& c, std::ostream* os) { *os << c.name; }

class MountUnmount : public MountTest, public ::testing::WithParamInterface<UnmountCase> {};

// However the server is told to stop, it must exit with 0 and leave no mount behind.
TEST_P(MountUnmount, EndsCleanly) {
  spit(path("x"), "x");
  fs::create_directories(path("content"));
  create("content/a.qet", {"n:1=x"});
  const auto m = mount(path("content"));
  SKIP_UNLESS_UP(m);
  if (GetParam().signal != 0) {
    ::kill(m->pid(), GetParam().signal);
  } else {
    const auto u =
        quillmoor::testing::run_command("/usr/bin/fusermount3", dir_.string(),
                                        {.args = {"-u", m->point().string()}, .inherit_env = true});
    ASSERT_EQ(u.status, 0) << u.err;
  }
  // A server killed by the signal would show 130 for SIGINT or 143 for SIGTERM, so 0 means that it
  // caught the signal and ended by itself.
  EXPECT_EQ(m->wait_exit(10s), std::optional(0)) << m->log();
  EXPECT_FALSE(is_mount_point(m->point()));
}

// The last argument makes each case's name part of the test's name, so names must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(All, MountUnmount,
                         ::testing::Values(UnmountCase{"Sigint", SIGINT},
                                           UnmountCase{"Sigterm", SIGTERM},
                                           UnmountCase{"Fusermount", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qetpack::testing
