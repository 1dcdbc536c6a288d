#include "quillmoor_dat/folder_listing.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmoor_testing/must.h"
#include "quillmoor_testing/temp_dir.h"

namespace quillmoor::dat {
namespace {

using testing::must;
using testing::TempDir;

std::vector<std::string> all_names(FolderListing& listing) {
  std::vector<std::string> names;
  while (auto name = must(listing.next())) names.push_back(std::move(*name));
  std::sort(names.begin(), names.end());
  return names;
}

// Every kind of entry is named, links not followed into, "." and ".." never; one level only.
TEST(FolderListing, NamesEachEntryOnceWithoutTheDotEntries) {
  TempDir dir;
  dir.write("b.qet", "");
  dir.write(".hidden", "");
  dir.write("..x", "");
  std::filesystem::create_directory(dir.file("sub"));
  dir.write("sub/inner", "");
  std::vector<std::string> expected{"..x", ".hidden", "b.qet", "sub"};
#ifndef _WIN32
  // The C++ library for Windows makes no symbolic links; reparse points have tests of their own.
  std::filesystem::create_symlink("gone", dir.file("dangling"));
  expected.insert(expected.begin() + 3, "dangling");
#endif
  auto listing = must(FolderListing::open(dir.path()));
  EXPECT_EQ(all_names(listing), expected);
  EXPECT_EQ(must(listing.next()), std::nullopt);  // the end stays the end

  auto sub = must(FolderListing::open(dir.file("sub/")));
  listing.close();
  EXPECT_EQ(must(listing.next()), std::nullopt);
  EXPECT_EQ(all_names(sub), std::vector<std::string>{"inner"});
}

TEST(FolderListing, OpeningWhatIsNoFolderFails) {
  TempDir dir;
  const std::string file = dir.write("file", "");
  const struct Case {
    std::string path;
    int error;
  } cases[] = {{dir.file("gone"), ENOENT}, {file, ENOTDIR}};
  for (const Case& c : cases) {
    const auto listing = FolderListing::open(c.path);
    ASSERT_FALSE(listing) << c.path;
    EXPECT_EQ(listing.error().os_code(), c.error) << c.path;
  }
}

}  // namespace
}  // namespace quillmoor::dat
