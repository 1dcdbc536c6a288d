// Files written beneath a folder by paths made from data: nothing outside the folder changes,
// whatever links someone left inside it.
#include "quillmoor_dat/output_folder.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "quillmoor_testing/must.h"
#include "quillmoor_testing/temp_dir.h"

namespace quillmoor::dat {
namespace {

namespace fs = std::filesystem;
using testing::must;
using testing::TempDir;

using testing::slurp;
// Chains the three steps of one write and hands back the first error, so a test sees a refused
// path and a failed write through the same result. When the write fails, commit is not called.
tl::expected<void, IoError> put(OutputFolder& folder, std::string_view relative,
                                std::string_view bytes) {
  auto replacement = folder.replace(relative);
  if (!replacement) return tl::make_unexpected(std::move(replacement.error()));
  if (auto written = replacement->write(bytes); !written) return written;
  return replacement->commit(false);
}

TEST(OutputFolder, MakesTheFoldersOnTheWayAndTheFolderItself) {
  TempDir dir;
  auto folder = must(OutputFolder::open(dir.file("made/here")));
  // The bytes of a file are its own relative path, so one that landed in the wrong folder shows
  // when read back. "a/b/c/two" goes into folders that "a/b/c/one" has just made, so folders
  // already there must be accepted.
  for (const char* relative : {"a/b/c/one", "a/b/c/two", "a/other", "top"})
    ASSERT_TRUE(put(folder, relative, relative)) << relative;
  for (const char* relative : {"a/b/c/one", "a/b/c/two", "a/other", "top"})
    EXPECT_EQ(slurp(dir.file("made/here/") + relative), relative);
}

TEST(OutputFolder, ALinkedFolderOnTheWayIsAnErrorNamingIt) {
#ifdef _WIN32
  GTEST_SKIP() << "the C++ library for Windows makes no symbolic links; reparse points have tests "
                  "of their own";
#endif
  TempDir dir, outside;
  fs::create_directories(dir.file("out/eor"));
  fs::create_directory_symlink(outside.path(), dir.file("out/eor/portal"));
  fs::create_symlink(outside.path(), dir.file("out/top"));
  std::ofstream(dir.file("out/plain")) << "a file";
  auto folder = must(OutputFolder::open(dir.file("out")));
  // A link two levels down, a link at the top and an ordinary file stand where a folder is needed.
  // The message names the part that stopped the walk, not the whole path asked for: "top/x/y" is
  // answered with out/top.
  const std::pair<const char*, std::string> cases[] = {
      {"eor/portal/0x0E000007",
       dir.file("out/eor/portal") +
           " is a symbolic link; links inside the folder are never followed"},
      {"top/x/y",
       dir.file("out/top") + " is a symbolic link; links inside the folder are never followed"},
      {"plain/x", dir.file("out/plain") + " is not a folder"},
  };
  for (const auto& [relative, message] : cases) {
    auto written = put(folder, relative, "bytes");
    ASSERT_FALSE(written) << relative;
    EXPECT_EQ(written.error().message(), message);
  }
  // The error alone would not show that nothing was made through the links before it was given.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Folders for others to read where the umask lets them, as mkdir -p makes them.
TEST(OutputFolder, MakesItsFoldersWithTheUmasksMode) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows folders have no mode bits";
#endif
  TempDir dir;
  const mode_t umask_now = ::umask(027);
  auto folder = must(OutputFolder::open(dir.file("made/here")));
  const auto written = put(folder, "a/b/file", "bytes");
  ::umask(umask_now);
  // Asserted after the umask is back, because a failed ASSERT leaves the test at once and the
  // umask belongs to the whole process.
  ASSERT_TRUE(written);
  for (const char* made : {"made", "made/here", "made/here/a", "made/here/a/b"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.file(made).c_str(), &st), 0) << made;
    // 0777 without the bits of 027 is 0750. The mask 07777 keeps the set-id and sticky bits in the
    // comparison, so they must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0750U) << made;
  }
}

TEST(OutputFolder, RefusesPathsThatCouldLeaveIt) {
  TempDir dir;
  auto folder = must(OutputFolder::open(dir.path()));
  // These are an empty path, an absolute one, and paths with a part that is "..", "." or empty, as
  // in "a//b" and "a/".
  for (const char* relative : {"", "/etc/x", "../x", "a/../../x", "a//b", "./x", "a/.", "a/"}) {
    auto written = put(folder, relative, "bytes");
    ASSERT_FALSE(written) << relative;
    EXPECT_EQ(written.error().message(), "Invalid argument (os error 22)") << relative;
  }
  // The refusal must come before folders are made: "a/../../x" may not leave an "a" behind.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace quillmoor::dat
