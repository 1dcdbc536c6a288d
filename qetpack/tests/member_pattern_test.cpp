#include "formats/member_pattern.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/manifest.h"

namespace qetpack {
namespace {

// Patterns against the paths extract --all would write, escapes included.
TEST(MemberPatterns, GlobsMatchTheExtractedPaths) {
  const std::vector<std::string> paths = {
      entry_path("eor/portal", 0x0E000007), entry_path("eor/portal", 0x0E000010),
      entry_path("eor/ui", 0x0E000007), entry_path("100%", 1), entry_path(".hidden", 2)};
  struct Case {
    std::string pattern;
    std::vector<bool> chosen;
  };
  const Case cases[] = {
      {"eor/portal/0x0E000007", {true, false, false, false, false}},
      {"eor/portal/*", {true, true, false, false, false}},
      {"eor/*", {true, true, true, false, false}},  // '*' crosses '/'
      {"*/0x0E00000?", {true, false, true, false, false}},
      {"eor/portal/0x0E0000[01]?", {true, true, false, false, false}},
      {"100%25/*", {false, false, false, true, false}},  // escaped as on disk
      {"100%/*", {false, false, false, false, false}},
      {"%2Ehidden/*", {false, false, false, false, true}},
      {"eor/portal", {false, false, false, false, false}},  // a folder is no member
  };
  for (const Case& c : cases) {
    MemberPatterns patterns({c.pattern});
    std::vector<bool> chosen;
    for (const std::string& path : paths) chosen.push_back(patterns.matches(path));
    EXPECT_EQ(chosen, c.chosen) << c.pattern;
    EXPECT_EQ(patterns.unused(), c.chosen == std::vector<bool>(5, false) ? c.pattern : "")
        << c.pattern;
  }
}

// The rest of the shell's glob syntax, which must read the same on every system (Windows has a
// matcher of our own).
TEST(MemberPatterns, BracketsEscapesAndClassesReadAsTheShellReadsThem) {
  struct Case {
    const char* pattern;
    const char* path;
    bool chosen;
  };
  const Case cases[] = {
      {"a/[!x]", "a/y", true},          {"a/[!x]", "a/x", false},
      {"a/[^x]", "a/y", true},          {"a/[]x]", "a/]", true},
      {"a/[a-c]z", "a/bz", true},       {"a/[a-c]z", "a/dz", false},
      {"a/[x-]", "a/-", true},          {"a/[", "a/[", true},  // no ']': an ordinary '['
      {"a/\\*", "a/*", true},           {"a/\\*", "a/b", false},
      {"a/[[:digit:]]?", "a/1b", true}, {"a/[[:digit:]]?", "a/bb", false},
      {"*b*c", "abxbc", true},          {"*b*c", "abxbd", false},
      {"a*", "", false},                {"*", "", true},
  };
  for (const Case& c : cases) {
    MemberPatterns patterns({c.pattern});
    EXPECT_EQ(patterns.matches(c.path), c.chosen) << c.pattern << " on " << c.path;
  }
}

// Each pattern must match something of its own, even when another already chose the member.
TEST(MemberPatterns, EveryPatternThatMatchesCountsAsUsed) {
  MemberPatterns patterns({"a/*", "a/1", "b/*", "c"});
  EXPECT_TRUE(patterns.matches("a/1"));
  EXPECT_FALSE(patterns.matches("d/1"));
  EXPECT_TRUE(patterns.matches("b/2"));
  EXPECT_EQ(patterns.unused(), "c");

  MemberPatterns none({});
  EXPECT_TRUE(none.matches("anything"));
  EXPECT_EQ(none.unused(), "");
}

}  // namespace
}  // namespace qetpack
