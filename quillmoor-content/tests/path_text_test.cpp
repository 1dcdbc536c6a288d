/*
 * Checks, on strings alone, how a given path is turned into the .qet path to try and when a path
 * already counts as having that extension.
 */
#include "path_text.h"

#include <gtest/gtest.h>

namespace quillmoor::content {
namespace {

struct CandidateCase {
  const char* path;
  const char* candidate;
};

TEST(PathText, CandidateReplacesOrAddsTheExtension) {
  // Just the last extension is replaced, and a leading dot starts none. A trailing slash or "/."
  // is dropped first, and a path without a file name, such as "/" or one ending in "..", comes
  // back unchanged.
  const CandidateCase cases[] = {
      {"client", "client.qet"},     {"client.dat", "client.qet"},
      {"client.QET", "client.qet"}, {"client.", "client.qet"},
      {"client/", "client.qet"},    {"dir/client.tar.gz", "dir/client.tar.qet"},
      {".hidden", ".hidden.qet"},   {"/", "/"},
      {"ghost/..", "ghost/.."},     {"a/.", "a.qet"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_qet_extension(c.path), c.candidate) << c.path;
}

TEST(PathText, QetExtensionIsExactAndLowerCase) {
  EXPECT_TRUE(has_qet_extension("a.qet"));
  // The name is "." with the extension "qet", while ".qet" below is a hidden name without an
  // extension.
  EXPECT_TRUE(has_qet_extension("..qet"));
  EXPECT_TRUE(has_qet_extension("client.qet/"));
  EXPECT_FALSE(has_qet_extension(".qet"));
  EXPECT_FALSE(has_qet_extension("a.QET"));
  EXPECT_FALSE(has_qet_extension("a.qet2"));
}

}  // namespace
}  // namespace quillmoor::content
