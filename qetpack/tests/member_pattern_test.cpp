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

// The pattern syntax itself, on single names: brackets, escapes, and patterns that try every '*'
// at every place when matched naively.
TEST(MemberPatterns, BracketsEscapesAndHostilePatterns) {
  const std::string as(200, 'a');
  std::string stars;
  for (int i = 0; i < 40; ++i) stars += "*a";
  struct Case {
    std::string pattern;
    std::string name;
    bool chosen;
  };
  const Case cases[] = {
      {"0x0E00000[0-9]", "0x0E000007", true},
      {"0x0E00000[!0-9]", "0x0E000007", false},
      {"0x0E00000[^0-6]", "0x0E000007", true},
      {"[]x]", "]", true},  // ']' first is a member
      {"[!]]", "]", false},
      {"[a-]", "-", true},  // '-' last is a member
      {"[[:digit:]]?", "7a", true},
      {"[[:alpha:]]", "7", false},
      {"[[:nope:]]", "n", false},  // an unknown class matches nothing
      {"[[:b]", ":", true},        // no class: "[:" is two members
      {"[ab", "[ab", true},        // unclosed: '[' is itself
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"[\\]]", "]", true},
      {"\xff*", "\xff\xfe/x", true},  // bytes, not UTF-8
      {"[\x80-\xff]", "\xe9", true},
      {stars + "*b", as, false},
      {stars + "*", as, true},
      {std::string(5000, '*') + "?", "a", true},
  };
  for (const Case& c : cases) {
    MemberPatterns patterns({c.pattern});
    EXPECT_EQ(patterns.matches(c.name), c.chosen) << c.pattern.substr(0, 40) << " " << c.name;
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
