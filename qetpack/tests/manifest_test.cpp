#include "formats/manifest.h"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace qetpack {
namespace {

// Whatever the fields hold, the text format_manifest writes reads back to the same manifest.
TEST(Manifest, FormattedTextReadsBackToTheSameEntries) {
  Manifest manifest;
  manifest.empty_namespaces = {"empty/ns"};
  manifest.entries.push_back({"eor/portal",
                              0x0E000007,
                              "eor/portal/0x0E000007",
                              {.compress = true, .level = 3, .fallback = true}});
  // Unescaped, the tab would split the field, the newline would end the line, and the final CR
  // would be dropped as part of a CRLF ending.
  manifest.entries.push_back({"ns", 1, "odd\tname\nwith\\escapes#and\r", {}});
  // Same namespace and id as the entry before it: parsing keeps both, in order.
  manifest.entries.push_back({"ns", 1, "repeated key keeps its place", {.type_id = 7}});

  const auto parsed = parse_manifest("m", format_manifest(manifest), {});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->empty_namespaces, manifest.empty_namespaces);
  ASSERT_EQ(parsed->entries.size(), manifest.entries.size());
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const ManifestEntry& a = parsed->entries[i];
    const ManifestEntry& b = manifest.entries[i];
    EXPECT_EQ(a.namespace_label, b.namespace_label) << i;
    EXPECT_EQ(a.file_id, b.file_id) << i;
    EXPECT_EQ(a.file, b.file) << i;
    EXPECT_EQ(a.options.compress, b.options.compress) << i;
    EXPECT_EQ(a.options.fallback, b.options.fallback) << i;
    EXPECT_EQ(a.options.type_id, b.options.type_id) << i;
  }
}

TEST(Manifest, FlagsApplyOverTheDefaultsAndDashKeepsThem) {
  // Four kinds of line: flags left alone, a flag with a CRLF ending, a blank line and a comment.
  // The last two add no entry, hence the size of 2.
  const auto parsed =
      parse_manifest("m", "ns\t1\t-\ta\nns\t2\tzstd\tb\r\n\n# comment\n", {.fallback = true});
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->entries.size(), 2U);
  EXPECT_TRUE(parsed->entries[0].options.fallback);
  EXPECT_FALSE(parsed->entries[0].options.compress);
  EXPECT_TRUE(parsed->entries[1].options.compress);
  EXPECT_EQ(parsed->entries[1].file, "b");  // a CRLF line loses its CR
}

struct RefusedCase {
  const char* name;
  std::string text;
  std::string error;
};

const RefusedCase kRefusedCases[] = {
    {"AbsoluteFile", "ns\t1\t-\t/etc/passwd\n",
     "m:1: FILE is absolute; it must lie in the manifest's folder"},
    {"ClimbingFile", "# one\nns\t1\t-\ta/../../b\n",
     "m:2: FILE climbs out of the manifest's folder with '..'"},
    {"ZeroByte", std::string("ns\t1\t-\ta\0b\n", 11), "m:1: FILE holds a zero byte"},
    {"EmptyFile", "ns\t1\t-\t\n", "m:1: FILE is empty"},
    {"ThreeFields", "ns\t1\ta\n",
     "m:1: expected NAMESPACE<TAB>ID<TAB>FLAGS<TAB>FILE or NAMESPACE alone, found 3 fields"},
    {"UnknownEscape", "ns\t1\t-\ta\\q\n", "m:1: unknown escape '\\q'"},
    {"MistypedFlag", "ns\t1\tzsdt\ta\n", "m:1: unknown flag 'zsdt'; a similar flag exists: 'zstd'"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusedCase.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ManifestRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(ManifestRefuses, NamingTheLine) {
  const auto parsed = parse_manifest("m", GetParam().text, {});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), GetParam().error);
}

// The names become parts of test names, so they must be unique and hold just letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(All, ManifestRefuses, testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// No label climbs out of the folder, names a dot-file or takes an entry file's name, and every
// folder name is one Windows holds as it is, so a tree extracted on one system packs on the other.
TEST(EntryPath, EscapesWhatCouldLeaveOrCollide) {
  struct Case {
    std::string_view label;
    std::string_view path;  // for id 1
  };
  const Case cases[] = {
      {"eor/portal", "eor/portal/0x00000001"},
      {"../x", "%2E%2E/x/0x00000001"},
      {"a//b", "a/%/b/0x00000001"},
      {"100%", "100%25/0x00000001"},
      {"x/0x00000001", "x/%30x00000001/0x00000001"},
      // Device names, in any case and with an extension, or spaces before its dot.
      {"CON", "%43ON/0x00000001"},
      {"eor/nul.txt", "eor/%6Eul.txt/0x00000001"},
      {"Aux .log", "%41ux .log/0x00000001"},
      {"prn", "%70rn/0x00000001"},
      {"COM9/LPT1", "%43OM9/%4CPT1/0x00000001"},
      {"com\xC2\xB9", "%63om\xC2\xB9/0x00000001"},
      {"COM0/LPT10/CONSOLE/nul_", "COM0/LPT10/CONSOLE/nul_/0x00000001"},
      // Windows drops a trailing dot or space.
      {"a./b ", "a%2E/b%20/0x00000001"},
      {"a.b c", "a.b c/0x00000001"},
      {"<>:\"\\|?*", "%3C%3E%3A%22%5C%7C%3F%2A/0x00000001"},
      {"tab\there\x01\x1F\x7F", "tab%09here%01%1F\x7F/0x00000001"},
  };
  for (const Case& c : cases) EXPECT_EQ(entry_path(c.label, 1), c.path) << c.label;
}

}  // namespace
}  // namespace qetpack
