// A replaced file is either the old one or the whole new one, never something between.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/replace_file.h"
#include "quillmoor_testing/counters.h"
#include "quillmoor_testing/memfd.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/qet_archive_builder.h"
#include "quillmoor_testing/temp_dir.h"

namespace quillmoor::dat {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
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
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"archive.qet"});
}

TEST(ReplaceFile, KeepsTheReplacedFilesModeAndGivesNewOnesTheUmasks) {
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
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"new", "old"}));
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

// Renaming over a FIFO or a device would put a file in its place; such targets take the bytes.
TEST(ReplaceFile, WhatIsNotARegularFileIsWrittenInPlace) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const FileDescriptor reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_GE(reader.get(), 0);
  ASSERT_TRUE(replace_file(fifo, "through"));
  char got[16];
  EXPECT_EQ(::read(reader.get(), got, sizeof got), 7);
  EXPECT_EQ(std::string_view(got, 7), "through");
  EXPECT_TRUE(fs::is_fifo(fifo));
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
