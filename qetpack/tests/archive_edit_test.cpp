// What add, update and delete share, run as the binary: the entries an edit does not touch keep
// their stored bytes, and an edit that fails, or is stopped, leaves the archive as it was.
#include <fcntl.h>
#include <linux/fs.h>  // FS_IOC_SETFLAGS
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>  // fmt::join
#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/qet_archive_builder.h"

namespace {

namespace fs = std::filesystem;
using qetpack::testing::names_in;
using qetpack::testing::noise;
using qetpack::testing::records;
using qetpack::testing::RunResult;
using qetpack::testing::slurp;
using qetpack::testing::spit;
using quillmoor::dat::FileDescriptor;
using quillmoor::dat::QetReader;
using quillmoor::testing::Invocation;
using quillmoor::testing::must;
using EntryInfo = QetReader::EntryInfo;

// Text that compresses, so that a level-19 frame is not what level 3 would make of it.
std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += fmt::format("line {} of {}\n", i * 7 % 1000, n);
  return s;
}

class ArchiveEdit : public qetpack::testing::ArchiveTest {
 protected:
  // a.qet: a level-19 frame, a fallback entry with ids and ignored bits, a plain entry large
  // enough to pass a small file size limit, and a namespace without entries.
  void make_archive() {
    spit(path("table.txt"), lines(3000));
    spit(path("two.txt"), "two");
    spit(path("lore.bin"), noise(100'000));
    spit(path("new.txt"), "new bytes");
    const RunResult created =
        run({"create", "--namespace", "eor/empty", "a.qet", "eor/portal:1=table.txt,level=19",
             "eor/portal:2=two.txt,fallback,type=5,storage=2,bits=0x80", "eor/lore:0x10=lore.bin"});
    ASSERT_EQ(created.status, 0) << created.err;
  }

  // Every record with its stored bytes, by key.
  std::map<std::pair<std::string, std::uint32_t>, std::pair<EntryInfo, std::string>> stored(
      std::string_view archive) const {
    const QetReader reader = open(archive);
    const std::string bytes = slurp(path(archive));
    std::map<std::pair<std::string, std::uint32_t>, std::pair<EntryInfo, std::string>> out;
    std::size_t number = 0;
    for (const EntryInfo& e : records(reader)) {
      std::string label;
      for (const auto& span : reader.namespace_spans()) {
        if (number >= span.start_index && number < span.start_index + span.entry_count)
          label = span.name.as_str();
      }
      ++number;
      out[{label, e.file_id}] = {e, bytes.substr(e.offset, e.comp_size)};
    }
    return out;
  }
};

TEST_F(ArchiveEdit, EntriesAnEditLeavesAloneKeepTheirStoredBytes) {
  make_archive();
  const std::string original = slurp(path("a.qet"));
  const auto before = stored("a.qet");
  const struct {
    std::vector<std::string> args;
    std::pair<std::string, std::uint32_t> touched;
    std::vector<std::string> namespaces;
  } cases[] = {
      {{"add", "a.qet", "eor/lore:0x11=new.txt"},
       {"eor/lore", 0x11},
       {"eor/empty", "eor/lore", "eor/portal"}},
      {{"update", "a.qet", "eor/lore:0x10=new.txt"},
       {"eor/lore", 0x10},
       {"eor/empty", "eor/lore", "eor/portal"}},
      // The run its last entry left goes; the one that never had any stays.
      {{"delete", "a.qet", "eor/lore:0x10"}, {"eor/lore", 0x10}, {"eor/empty", "eor/portal"}},
  };
  for (const auto& c : cases) {
    spit(path("a.qet"), original);
    const RunResult result = run(c.args);
    ASSERT_EQ(result.status, 0) << c.args[0] << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.args[0];
    const auto after = stored("a.qet");
    for (const auto& [key, record] : before) {
      if (key == c.touched) continue;
      ASSERT_TRUE(after.contains(key)) << c.args[0] << " lost " << key.first;
      const auto& [was, bytes] = record;
      const auto& [is, now] = after.at(key);
      EXPECT_EQ(now, bytes) << c.args[0] << " " << key.first << " " << key.second;
      EXPECT_EQ(std::tie(is.size, is.comp_size, is.flags, is.type_id, is.storage_id),
                std::tie(was.size, was.comp_size, was.flags, was.type_id, was.storage_id))
          << c.args[0] << " " << key.first << " " << key.second;
    }
    EXPECT_EQ(open("a.qet").namespaces(), c.namespaces) << c.args[0];
  }
  EXPECT_EQ(entry("a.qet", "eor/portal", 1), lines(3000));
}

// Stands in for a folder the run may not write to: immutable, which holds even for root, or
// read-only where that is all the file system and the user allow.
class LockedFolder {
 public:
  explicit LockedFolder(const fs::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    if (::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) == 0) {
      const int locked = flags | FS_IMMUTABLE_FL;
      if (::ioctl(fd_.get(), FS_IOC_SETFLAGS, &locked) == 0) {
        flags_ = flags;
        return;
      }
    }
    if (::geteuid() != 0 && ::fchmod(fd_.get(), 0555) == 0) mode_ = 0755;
  }
  ~LockedFolder() {
    if (flags_) (void)::ioctl(fd_.get(), FS_IOC_SETFLAGS, &*flags_);
    if (mode_) (void)::fchmod(fd_.get(), *mode_);
  }
  bool locked() const { return flags_ || mode_; }

 private:
  FileDescriptor fd_;
  std::optional<int> flags_;
  std::optional<mode_t> mode_;
};

TEST_F(ArchiveEdit, AFailedEditLeavesTheArchiveAsItWasAndNoFileBehind) {
  make_archive();
  const std::string original = slurp(path("a.qet"));
  spit(path("absent-key.tsv"), "eor/portal\t7\t-\tnew.txt\n");
  spit(path("twice.tsv"), "eor/portal\t2\t-\tnew.txt\neor/portal\t2\t-\ttwo.txt\n");
  spit(path("new-key.tsv"), "eor/portal\t9\t-\tnew.txt\n");
  quillmoor::testing::QetArchiveBuilder damaged(
      quillmoor::dat::QetWriter().add("ns", 42, "x").add("ns", 43, "y"));
  damaged.set_entry_comp_size(1, 4000);
  const struct {
    std::vector<std::string> args;
    std::string err;  // its start, where the system words the cause
    std::string archive = {};
    bool size_limit = false;
    bool locked_folder = false;
    std::string err_end = {};  // where the system words the cause
  } cases[] = {
      {{"add", "a.qet", "eor/portal:1=new.txt"},
       "Error: refusing to add eor/portal:0x00000001 to a.qet\n\nCaused by:\n    the archive holds "
       "that key already\n\nhint: 'qetpack update a.qet eor/portal:0x00000001=FILE' replaces it\n"},
      {{"update", "a.qet", "eor/portal:3=new.txt"},
       "Error: refusing to update eor/portal:0x00000003 in a.qet\n\nCaused by:\n    the archive "
       "holds no entry of that key\n\nhint: 'qetpack add' adds one; 'qetpack list a.qet' shows "
       "what it holds\n"},
      {{"update", "--manifest", "absent-key.tsv", "a.qet"},
       "Error: refusing to update eor/portal:0x00000007 in a.qet\n\nCaused by:\n    the archive "
       "holds no entry of that key\n\nhint: 'qetpack add' adds one; 'qetpack list a.qet' shows "
       "what it holds\n"},
      // A key given twice would be held twice, the copies served by where they lie.
      {{"update", "--manifest", "twice.tsv", "a.qet"},
       "Error: refusing to change a.qet\n\nCaused by:\n    entry eor/portal:0x00000002 is given "
       "more than once: for ./new.txt and for ./two.txt\n"},
      {{"add", "--manifest", "new-key.tsv", "a.qet", "eor/portal:9=two.txt"},
       "Error: refusing to change a.qet\n\nCaused by:\n    entry eor/portal:0x00000009 is given "
       "more than once: for two.txt and for ./new.txt\n"},
      {{"delete", "a.qet", "eor/portal:2", "eor/portal:3"},
       "Error: refusing to delete eor/portal:0x00000003 from a.qet\n\nCaused by:\n    the archive "
       "holds no entry of that key\n\nhint: 'qetpack list a.qet' shows what it holds\n"},
      {{"add", "a.qet", "eor/portal:9=absent.txt"},
       "Error: failed to read absent.txt\n\nCaused by:\n    No such file or directory (os error "
       "2)\n"},
      {{"update", "a.qet", "eor/portal:2=new.txt"},
       "Error: failed to write a.qet\n\nCaused by:\n    File too large (os error 27)\n",
       {},
       true},
      // The archive may be writable where its folder is not: the hint says which it takes.
      {{"delete", "a.qet", "eor/portal:2"},
       "Error: failed to write a.qet\n\nCaused by:\n    ",
       {},
       false,
       true,
       ")\n\nhint: the new archive is made beside a.qet and renamed over it: its folder must be "
       "writable\n"},
      {{"delete", "a.qet", "ns:42"},
       "Error: refusing to change a.qet: it is damaged\n\nCaused by:\n    record 1 (ns:0x0000002B): "
       "Corruption detected: Entry range out of bounds for 0x0000002B: offset 25 + comp_size 4000 "
       "> file_len 190\n\nhint: 'qetpack check a.qet' lists its problems\n",
       damaged.bytes()},
  };
  for (const auto& c : cases) {
    const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    const std::string archive = c.archive.empty() ? original : c.archive;
    spit(path("a.qet"), archive);
    const auto names = names_in(dir_);
    Invocation invocation{c.args};
    if (c.size_limit) invocation.limits = {{RLIMIT_FSIZE, rlimit{64 * 1024, 64 * 1024}}};
    std::optional<LockedFolder> lock;
    if (c.locked_folder) {
      lock.emplace(dir_);
      if (!lock->locked()) continue;  // root on a file system without the immutable flag
    }
    const RunResult result = run(invocation);
    lock.reset();
    EXPECT_EQ(result.status, 1) << shown;
    EXPECT_TRUE(result.err.starts_with(c.err)) << shown << "\n" << result.err;
    EXPECT_TRUE(result.err.ends_with(c.err_end)) << shown << "\n" << result.err;
    if (!c.locked_folder) {
      EXPECT_EQ(result.err.size(), c.err.size()) << shown << "\n" << result.err;
    }
    EXPECT_TRUE(slurp(path("a.qet")) == archive) << shown;
    EXPECT_EQ(names_in(dir_), names) << shown;
  }
}

// Ctrl-C while the new archive is half written: the old one stays, and no file of the run's.
TEST_F(ArchiveEdit, AStoppedEditLeavesTheOldArchiveAndNothingElse) {
  make_archive();
  const std::string before = slurp(path("a.qet"));
  const auto names = names_in(dir_);
  // The new entry comes from a pipe that stays open: the run waits there, the rest written.
  const int status = run_stopped({"update", "a.qet", "eor/portal:2=-"}, SIGINT);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(slurp(path("a.qet")) == before);
  EXPECT_EQ(names_in(dir_), names);
}

// Another program changes the archive while an edit waits on standard input for its new entry,
// past the point where the edit made sure the file at the name is the one it read: the edit
// must not put back the old bytes over what the other program did.
TEST_F(ArchiveEdit, AnArchiveChangedWhileEditedIsLeftAsTheOtherProgramMadeIt) {
  make_archive();
  const std::string original = slurp(path("a.qet"));
  ASSERT_EQ(run({"create", "b.qet", "other:1=two.txt"}).status, 0);
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"replaced", [&] { fs::rename(path("b.qet"), path("a.qet")); }},
      {"appended to", [&] { spit(path("a.qet"), original + "more"); }},
      {"written in place",
       [&] {
         const FileDescriptor file(::open(path("a.qet").c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_EQ(::pwrite(file.get(), original.data(), 1, 0), 1);
       }},
  };
  for (const auto& c : cases) {
    spit(path("a.qet"), original);
    const auto names = names_in(dir_);
    int feed[2];
    int err[2];
    ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const char* argv[] = {"qetpack", "update", "a.qet", "eor/portal:2=-", nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::dup2(feed[0], STDIN_FILENO) < 0 || ::dup2(err[1], STDERR_FILENO) < 0 ||
          ::chdir(dir_.c_str()) != 0)
        ::_exit(126);
      ::execv(QETPACK_PATH, const_cast<char**>(argv));
      ::_exit(127);
    }
    ::close(feed[0]);
    ::close(err[1]);
    // Once the run has taken the first bytes of its entry, it writes the new archive.
    ASSERT_EQ(::write(feed[1], "new", 3), 3);
    for (int waiting = 0, left = 3; left != 0 && waiting < 1000; ++waiting) {
      ASSERT_EQ(::ioctl(feed[1], FIONREAD, &left), 0);
      if (left != 0) ::poll(nullptr, 0, 10);
    }
    c.change();
    const std::string changed = slurp(path("a.qet"));
    ::close(feed[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string said(4096, '\0');
    const ssize_t n = ::read(err[0], said.data(), said.size());
    said.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(err[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.what << ": " << status;
    EXPECT_EQ(said,
              "Error: failed to write a.qet\n\nCaused by:\n    another program changed or "
              "replaced it while it was edited; it was left as it is\n")
        << c.what;
    EXPECT_TRUE(slurp(path("a.qet")) == changed) << c.what;
    for (const std::string& name : names_in(dir_))
      EXPECT_TRUE(std::ranges::find(names, name) != names.end()) << c.what << ": " << name;
  }
}

// The old archive is there, as it was, until the new one takes its name: it can be an input.
TEST_F(ArchiveEdit, TheArchiveItselfCanBeAnInput) {
  make_archive();
  const std::string before = slurp(path("a.qet"));
  const RunResult result = run({"add", "a.qet", "copy:1=a.qet", "copy:2=a.qet,zstd"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(entry("a.qet", "copy", 1) == before);
  EXPECT_TRUE(entry("a.qet", "copy", 2) == before);
}

// The entries copied go through a bounded buffer: memory does not follow the archive's size.
TEST_F(ArchiveEdit, MemoryDoesNotGrowWithTheArchive) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers hold freed memory in quarantine";
#endif
  spit(path("zeros.bin"), "");
  fs::resize_file(path("zeros.bin"), std::uintmax_t{128} << 20);  // sparse: costs no disk to read
  spit(path("one"), "1");
  ASSERT_EQ(run({"create", "a.qet", "ns:1=zeros.bin", "ns:2=one"}).status, 0);
  const RunResult result = run({"update", "a.qet", "ns:2=one"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LT(result.peak_rss_kib, 48 * 1024);
  EXPECT_EQ(must(open("a.qet").find_entry({"ns", 1})).size, std::uint32_t{128} << 20);
}

}  // namespace
