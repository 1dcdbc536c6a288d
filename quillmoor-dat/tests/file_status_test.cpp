/*
 * Makes small folders of files, links and a FIFO, and checks what file_status says of them: kind,
 * size, identity or an error. Links are followed before the answer is given, so a link is judged
 * by its target and fails when the target is missing. Identity is compared between paths and an
 * open descriptor. position_of is tried on a file already read from and on a pipe.
 */
#include "quillmoor_dat/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quillmoor_testing/must.h"
#include "quillmoor_testing/temp_dir.h"

namespace quillmoor::dat {
namespace {

using testing::must;
using testing::TempDir;

TEST(FileStatus, SaysWhatAPathNamesWithLinksFollowed) {
  TempDir dir;
  const std::string file = dir.write("file", "12345");
  std::filesystem::create_directory(dir.file("folder"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(file, dir.file("link"));
  std::filesystem::create_directory_symlink(dir.file("folder"), dir.file("folder-link"));
  struct Case {
    std::string path;
    FileKind kind;
  } const cases[] = {{file, FileKind::Regular},
                     {dir.file("link"), FileKind::Regular},
                     {dir.file("folder"), FileKind::Folder},
                     {dir.file("folder-link"), FileKind::Folder},
                     {dir.file("fifo"), FileKind::Other},
                     {"/dev/null", FileKind::Other}};
  for (const Case& c : cases) EXPECT_EQ(must(file_status(c.path)).kind, c.kind) << c.path;
  // 5 is the length of "12345". The link's own size would be the length of the path stored in it,
  // so this shows that size, like kind, comes from the target.
  EXPECT_EQ(must(file_status(dir.file("link"))).size, 5u);
}

TEST(FileStatus, FailsForWhatNamesNothing) {
  TempDir dir;
  dir.write("file", "");
  // A symbolic link can be made to a path that does not exist, so this succeeds and only following
  // it fails.
  std::filesystem::create_symlink(dir.file("gone"), dir.file("dangling"));
  for (const std::string& path : {dir.file("gone"), dir.file("dangling")}) {
    const auto status = file_status(path);
    ASSERT_FALSE(status) << path;
    EXPECT_EQ(status.error().os_code(), ENOENT) << path;
  }
  // The system would see only the part before the NUL, which names the file.
  const auto status = file_status(dir.file("file") + std::string(1, '\0') + "x");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "file name contained an unexpected NUL byte");
}

// What a caller uses to refuse writing over the file it reads: one file under two names, or by path
// and open, is one identity; another file is another.
TEST(FileStatus, IdentityIsTheFileNotTheName) {
  TempDir dir;
  const std::string file = dir.write("file", "a");
  // The same single byte as in "file", so neither size nor contents can tell the two apart, only
  // identity.
  const std::string other = dir.write("other", "a");
  std::filesystem::create_hard_link(file, dir.file("hard"));
  const FileDescriptor open(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(open.is_open());
  const FileIdentity identity = must(file_status(file)).identity;
  EXPECT_EQ(must(file_status(dir.file("hard"))).identity, identity);
  EXPECT_EQ(must(file_status(open.get())).identity, identity);
  EXPECT_NE(must(file_status(other)).identity, identity);
}

TEST(PositionOf, IsWhereTheNextReadStartsAndNothingForAPipe) {
  TempDir dir;
  const FileDescriptor file(::open(dir.write("file", "abcdef").c_str(), O_RDONLY | O_CLOEXEC));
  char two[2];
  // Reading two of the six bytes moves the descriptor's position from 0 to 2.
  ASSERT_EQ(::read(file.get(), two, sizeof two), 2);
  EXPECT_EQ(position_of(file.get()), 2u);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const FileDescriptor read_end(ends[0]);
  const FileDescriptor write_end(ends[1]);
  // A pipe cannot be seeked, so the answer is an empty optional; a 0 would look like the start of
  // a file.
  EXPECT_EQ(position_of(read_end.get()), std::nullopt);
}

}  // namespace
}  // namespace quillmoor::dat
