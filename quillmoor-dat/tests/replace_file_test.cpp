// A replaced file is either the old one or the whole new one, never something between.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/replace_file.h"
#include "quillmoor_testing/counters.h"
#include "quillmoor_testing/memfd.h"
#include "quillmoor_testing/mode_refusal.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/qet_archive_builder.h"
#include "quillmoor_testing/temp_dir.h"
#include "system/env.h"

namespace quillmoor::dat {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::must;
using testing::slurp;

using testing::names_in;
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The calls that put a file in place, in order, through the library's seam. With `unnamed_refused`
// the file system seems to lack O_TMPFILE, so the file is written under a temporary name.
class RecordingEnv final : public Env {
 public:
  explicit RecordingEnv(bool unnamed_refused)
      : unnamed_refused_(unnamed_refused), previous_(set_env(this)) {}
  ~RecordingEnv() override { set_env(previous_); }

  int openat(int dir, const char* path, int flags, mode_t mode) noexcept override {
    if (unnamed_refused_ && (flags & O_TMPFILE) == O_TMPFILE) {
      errno = EOPNOTSUPP;
      return -1;
    }
    const int fd = Env::openat(dir, path, flags, mode);
    file_ = fd;
    return fd;
  }
  int fsync(int fd) noexcept override {
    events.push_back(fd == file_ ? "sync file" : "sync folder");
    return Env::fsync(fd);
  }
  int linkat(int from_dir, const char* from, int to_dir, const char* to,
             int flags) noexcept override {
    events.push_back(std::string(to).starts_with(".") ? "link temporary" : "link name");
    return Env::linkat(from_dir, from, to_dir, to, flags);
  }
  int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept override {
    events.push_back("rename");
    return Env::renameat(from_dir, from, to_dir, to);
  }

  std::vector<std::string> events;

 private:
  bool unnamed_refused_;
  Env* previous_;
  int file_ = -1;
};

// Both ways a file is written: without a name (O_TMPFILE), and under a temporary name where the
// file system cannot do that.
class ReplaceFileBothWays : public ::testing::TestWithParam<bool> {
 protected:
  RecordingEnv env_{GetParam()};
};
INSTANTIATE_TEST_SUITE_P(, ReplaceFileBothWays, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

TEST_P(ReplaceFileBothWays, NobodyReadsTheNewBytesBeforeTheFileIsPrivate) {
  TempDir dir;
  const std::string path = dir.write("secret", "old secret");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto replacement = must(FileReplacement::open(path));
  ASSERT_TRUE(replacement.write("new secret"));
  // While it is written, whatever name the new bytes have is open to the owner alone.
  for (const std::string& name : names_in(dir.path())) {
    if (name != "secret") {
      EXPECT_EQ(stat_of(dir.file(name)).st_mode & 0777, 0600U) << name;
    }
  }
  EXPECT_EQ(names_in(dir.path()).size(), GetParam() ? 2U : 1U);
  ASSERT_TRUE(replacement.commit());
  EXPECT_EQ(slurp(path), "new secret");
  EXPECT_EQ(mode_of(path), 0600U);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"secret"});
}

TEST_P(ReplaceFileBothWays, SyncsTheFileBeforeItTakesTheNameAndTheFolderAfter) {
  TempDir dir;
  ASSERT_TRUE(replace_file(dir.file("new"), "fresh"));
  const std::string old_path = dir.write("old", "before");
  ASSERT_TRUE(replace_file(old_path, "after"));
  using Events = std::vector<std::string>;
  if (GetParam()) {
    EXPECT_EQ(env_.events, (Events{"sync file", "rename", "sync folder",  //
                                   "sync file", "rename", "sync folder"}));
  } else {
    EXPECT_EQ(env_.events, (Events{"sync file", "link name", "sync folder",  //
                                   "sync file", "link temporary", "rename", "sync folder"}));
  }
  EXPECT_EQ(slurp(old_path), "after");
  EXPECT_EQ(slurp(dir.file("new")), "fresh");
}

TEST_P(ReplaceFileBothWays, NothingIsLeftByADropOrASignal) {
  TempDir dir;
  const std::string path = dir.write("file", "old");
  {
    auto dropped = must(FileReplacement::open(path));
    ASSERT_TRUE(dropped.write("half"));
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"});

  // What a handler of SIGINT does before the process ends, with the write still under way.
  auto interrupted = must(FileReplacement::open(path));
  ASSERT_TRUE(interrupted.write("half"));
  remove_unfinished_files();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"});
  EXPECT_EQ(slurp(path), "old");
}

TEST_P(ReplaceFileBothWays, TakesNamesAsLongAsTheFileSystemDoes) {
  TempDir dir;
  const std::string longest(255, 'n');
  ASSERT_TRUE(replace_file(dir.file(longest), "one"));
  ASSERT_TRUE(replace_file(dir.file(longest), "two"));
  EXPECT_EQ(slurp(dir.file(longest)), "two");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{longest});
}

// Another user who may write in the folder (/tmp) must not be able to guess the temporary names
// and take them all first, so that every replacement fails.
TEST_P(ReplaceFileBothWays, TemporaryNamesTakenInAdvanceDoNotBlockIt) {
  TempDir dir;
  const std::string path = dir.write("file", "old");
  for (unsigned n = 0; n < 300; ++n) {
    dir.write(fmt::format(".qetpack-{:x}-{:x}", static_cast<unsigned>(::getpid()), n), "");
  }
  ASSERT_TRUE(replace_file(path, "new"));
  EXPECT_EQ(slurp(path), "new");
}

// However many files are on their way at once (extract's writers hold about three per thread), a
// signal leaves none of their temporary names.
TEST(ReplaceFile, ASignalLeavesNoTemporaryNameOfManyFilesInFlight) {
  RecordingEnv named(true);
  TempDir dir;
  std::vector<FileReplacement> in_flight;
  for (int i = 0; i < 200; ++i) {
    in_flight.push_back(must(FileReplacement::open(dir.file(fmt::format("file{}", i)))));
    ASSERT_TRUE(in_flight.back().write("half"));
  }
  ASSERT_EQ(names_in(dir.path()).size(), 200U);
  remove_unfinished_files();
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// A file system that keeps no modes (vfat through FUSE) refuses fchmod even for a file of our own;
// the file is put in place without its mode, and the refusal said. Any other failure fails.
TEST_P(ReplaceFileBothWays, GoesOnWithoutModesWhereTheFileSystemKeepsNone) {
  for (const int error : {ENOSYS, ENOTSUP, EPERM, EIO}) {
    TempDir dir;
    const std::string old_path = dir.write("old", "before");
    const testing::ModeRefusal refusing(error, /*unnamed_files=*/!GetParam());
    for (const std::string& path : {old_path, dir.file("new")}) {
      auto replacement = must(FileReplacement::open(path));
      ASSERT_TRUE(replacement.write("after"));
      auto committed = replacement.commit();
      if (error == EIO) {
        // A new file without a name has no mode to set: it was made with its own.
        if (!GetParam() && path != old_path) continue;
        ASSERT_FALSE(committed) << path;
        EXPECT_EQ(committed.error().message(), IoError::from_errno(EIO).message());
        continue;
      }
      ASSERT_TRUE(committed) << error << " " << path;
      EXPECT_EQ(slurp(path), "after");
      if (!GetParam() && path != old_path) {
        EXPECT_FALSE(replacement.mode_refused());
      } else {
        ASSERT_TRUE(replacement.mode_refused()) << error << " " << path;
        EXPECT_EQ(replacement.mode_refused()->os_code(), error);
      }
    }
    EXPECT_EQ(slurp(old_path), error == EIO ? "before" : "after");
    EXPECT_EQ(names_in(dir.path()).size(), error == EIO && GetParam() ? 1U : 2U) << error;
  }
}

// A file replaced for its owner by root stays the owner's.
TEST(ReplaceFile, KeepsTheOwnerOfTheReplacedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  TempDir dir;
  const std::string path = dir.write("theirs", "before");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(replace_file(path, "after"));
  const struct stat st = stat_of(path);
  EXPECT_EQ(st.st_uid, 65534U);
  EXPECT_EQ(st.st_gid, 65534U);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
}

// /dev/stdout and its kin name a descriptor: a log collected with 2>>log must keep what it holds.
TEST(ReplaceFile, ANameForAnOpenDescriptorIsWrittenThroughIt) {
  TempDir dir;
  const std::string log = dir.write("log", "earlier lines\n");
  const FileDescriptor appending(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_GE(appending.get(), 0);
  const ino_t inode = stat_of(log).st_ino;
  for (const char* form : {"/proc/self/fd/{}", "/dev/fd/{}"}) {
    ASSERT_TRUE(replace_file(fmt::format(fmt::runtime(form), appending.get()), "bytes\n")) << form;
  }
  EXPECT_EQ(slurp(log), "earlier lines\nbytes\nbytes\n");
  EXPECT_EQ(stat_of(log).st_ino, inode);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"log"});
}

// In a folder filled by someone else, what stands at the name is replaced, never followed or
// opened.
TEST(FileReplacementInAFolder, ReplacesALinkOrAFifoItselfAndRefusesAFolder) {
  TempDir dir, outside;
  const std::string target = outside.write("target", "untouched");
  fs::create_symlink(target, dir.file("link"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);  // opening it would block
  fs::create_directory(dir.file("folder"));
  const FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char* name : {"link", "fifo"}) {
    auto replacement = must(FileReplacement::open_in(folder.get(), name));
    ASSERT_TRUE(replacement.write(name));
    ASSERT_TRUE(replacement.commit(false));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file(name)))) << name;
    EXPECT_EQ(slurp(dir.file(name)), name);
  }
  EXPECT_EQ(slurp(target), "untouched");
  auto refused = FileReplacement::open_in(folder.get(), "folder");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Is a directory (os error 21)");
  for (const char* name : {"", ".", "..", "a/b"})
    EXPECT_FALSE(FileReplacement::open_in(folder.get(), name)) << name;
}

// A set-id file planted at an entry's name (a hard link to a set-id program, say) must not turn the
// bytes written there into a set-id program.
TEST(FileReplacementInAFolder, DropsTheSetIdBitsOfWhatStoodAtTheName) {
  TempDir dir;
  const std::string planted = dir.write("tool", "program");
  ASSERT_EQ(::chmod(planted.c_str(), 06755), 0);
  const FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto replacement = must(FileReplacement::open_in(folder.get(), "tool"));
  ASSERT_TRUE(replacement.write("data from an archive"));
  ASSERT_TRUE(replacement.commit(false));
  EXPECT_EQ(slurp(planted), "data from an archive");
  EXPECT_EQ(mode_of(planted), 0755U);
}

// Writes past `bytes` fail with EFBIG for the guard's lifetime, instead of killing the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_;
  void (*old_handler_)(int);
};

TEST(ReplaceFile, FailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir.write("archive.qet", std::string(100, 'o'));
  tl::expected<void, IoError> replaced;
  {
    const FileSizeLimit limit(1000);
    replaced = replace_file(path, std::string(5000, 'n'));
  }
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "File too large (os error 27)");
  EXPECT_EQ(slurp(path), std::string(100, 'o'));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"archive.qet"});
}

TEST_P(ReplaceFileBothWays, KeepsTheReplacedFilesModeAndGivesNewOnesTheUmasks) {
  TempDir dir;
  const std::string old_path = dir.write("old", "before");
  ASSERT_EQ(::chmod(old_path.c_str(), 0640), 0);
  ASSERT_TRUE(replace_file(old_path, "after"));
  EXPECT_EQ(slurp(old_path), "after");
  EXPECT_EQ(mode_of(old_path), 0640U);

  const mode_t umask_now = ::umask(022);
  const std::string new_path = dir.path() + "/new";
  ASSERT_TRUE(replace_file(new_path, "fresh"));
  ::umask(umask_now);
  EXPECT_EQ(slurp(new_path), "fresh");
  EXPECT_EQ(mode_of(new_path), 0644U);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"new", "old"}));
}

TEST(ReplaceFile, ALinkStaysALinkToTheReplacedFile) {
  TempDir dir;
  const std::string target = dir.write("target", "before");
  const std::string link = dir.path() + "/link";
  fs::create_symlink("target", link);
  ASSERT_TRUE(replace_file(link, "after"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(target), "after");
}

// Renaming over a device would put a file in its place, so a character device takes the bytes;
// a FIFO (whose open waits for a reader), a socket and a block device are refused, and the open
// never waits, whether or not a reader is there.
TEST(ReplaceFile, ACharacterDeviceIsWrittenInPlaceOtherSpecialFilesAreRefused) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = dir.path() + "/socket";
  const FileDescriptor sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string link_to_fifo = dir.path() + "/link";
  fs::create_symlink("fifo", link_to_fifo);
  const std::string fifo_refused =
      "it is a FIFO, not a regular file; give - to write to standard output and pipe that";
  struct Case {
    std::string path;
    bool reader;          // a reader holds the FIFO open
    std::string refused;  // empty: written
  };
  const Case cases[] = {
      {"/dev/null", false, ""},
      {fifo, false, fifo_refused},
      {fifo, true, fifo_refused},
      {link_to_fifo, false, fifo_refused},
      {socket_path, false, "it is a socket, not a regular file"},
  };
  for (const Case& c : cases) {
    const FileDescriptor reader(c.reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1);
    auto replaced = replace_file(c.path, "through");
    if (c.refused.empty()) {
      EXPECT_TRUE(replaced) << c.path << ": " << replaced.error().message();
    } else {
      ASSERT_FALSE(replaced) << c.path;
      EXPECT_EQ(replaced.error().message(), c.refused) << c.path;
    }
    if (c.reader) {
      char got[16];
      EXPECT_EQ(::read(reader.get(), got, sizeof got), 0) << c.path;  // nothing came through
    }
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_socket(socket_path));
}

TEST(ReplaceFile, MissingFolderIsAnErrorAndCreatesNothing) {
  TempDir dir;
  auto replaced = replace_file(dir.path() + "/absent/file", "x");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "No such file or directory (os error 2)");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace quillmoor::dat
