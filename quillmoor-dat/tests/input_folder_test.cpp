#include "quillmoor_dat/input_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quillmoor_testing/must.h"
#include "quillmoor_testing/temp_dir.h"

namespace quillmoor::dat {
namespace {

using Reason = FileBeneathRefusal::Reason;

// A mod's manifest names its files: none of them may lead out of its folder, by a link or "..",
// on either walk, and a FIFO there is refused at once, not waited on.
TEST(OpenFileBeneath, OpensOnlyRegularFilesInsideTheFolderOnEitherWalk) {
  namespace fs = std::filesystem;
  const testing::TempDir dir;
  fs::create_directories(dir.file("mod/inside/nested"));
  fs::create_directories(dir.file("outside"));
  dir.write("mod/inside/nested/file", "packed");
  dir.write("outside/secret", "private");
  ASSERT_EQ(::mkfifo(dir.file("mod/fifo").c_str(), 0600), 0);
  fs::create_symlink("../outside/secret", dir.file("mod/relative-link"));
  fs::create_symlink("inside/nested/file", dir.file("mod/inner-link"));
  fs::create_directory_symlink(dir.file("outside"), dir.file("mod/inside/linked"));
  const FileDescriptor folder = testing::must(open_input_folder(dir.file("mod")));

  struct Case {
    std::string relative;
    std::optional<Reason> system;    // nothing: opened
    std::optional<Reason> by_parts;  // the same where no link is followed
    std::size_t reached = 0;         // for a link met by parts
  } const cases[] = {
      {"inside/nested/file", {}, {}},
      {"./inside//nested/file", {}, {}},
      {"inner-link", {}, Reason::SymbolicLink, 10},
      {"relative-link", Reason::LinkLeadsOut, Reason::SymbolicLink, 13},
      {"inside/linked/secret", Reason::LinkLeadsOut, Reason::SymbolicLink, 13},
      {"inside/../../outside/secret", Reason::LinkLeadsOut, Reason::ClimbsOut},
      {dir.file("outside/secret"), Reason::LinkLeadsOut, Reason::Absolute},
      {"fifo", Reason::NotRegular, Reason::NotRegular},
      {"inside", Reason::NotRegular, Reason::NotRegular},
      {"gone", Reason::System, Reason::System},
  };
  for (const Case& c : cases) {
    for (const Walk walk : {Walk::System, Walk::ByParts}) {
      const auto& want = walk == Walk::System ? c.system : c.by_parts;
      const auto opened = open_file_beneath(folder.get(), c.relative, walk);
      const std::string what = c.relative + (walk == Walk::System ? " (system)" : " (by parts)");
      if (!want) {
        ASSERT_TRUE(opened) << what;
        EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0) << what;
        char bytes[16];
        EXPECT_EQ(::read(opened->get(), bytes, sizeof bytes), 6) << what;
        continue;
      }
      ASSERT_FALSE(opened) << what;
      // Where the system refuses its walk the walk by parts answers.
      const bool fell_back = walk == Walk::System && opened.error().reason == *c.by_parts;
      EXPECT_TRUE(opened.error().reason == *want || fell_back) << what;
      if (opened.error().reason == Reason::SymbolicLink) {
        EXPECT_EQ(opened.error().reached, c.reached) << what;
      }
    }
  }
}

}  // namespace
}  // namespace quillmoor::dat
