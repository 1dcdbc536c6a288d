/*
 * Calls the parsing functions for NS:ID=FILE arguments directly, without running the binary. Each
 * parse gives either a value or an error text, and the error texts are compared in full.
 * parse_entry starts from the options its caller passes and lets the flags at the end of the text
 * change them. A word that resembles a flag is no error but is kept as a suspect, and the last
 * test sends the text made from a set of options back through parse_entry.
 */
#include "formats/entry_spec.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qetpack::EntryArg;
using qetpack::parse_entry;
using qetpack::parse_file_id;
using quillmoor::dat::QetEntryOptions;

TEST(ParseFileId, TakesHexAfter0xOrDecimalAndNothingElse) {
  struct Case {
    std::string text;
    // An id here means that error is not looked at, and without one error holds the expected
    // message.
    std::optional<std::uint32_t> id;  // nothing: an error
    std::string error;
  };
  const std::string kNotAnId = "expected a file id such as 0x0E000007 or 234881031";
  // 0xFFFFFFFF is the largest id that fits. 4294967296 and 0x100000000 are both one more than that
  // and get an error of their own, while a sign, a trailing space or a bare 0x makes the text no
  // id at all.
  const Case cases[] = {
      {"0x0E000007", 0x0E000007, ""},
      {"0X0e000007", 0x0E000007, ""},
      {"234881031", 0x0E000007, ""},
      {"0", 0, ""},
      {"0xFFFFFFFF", 0xFFFFFFFF, ""},
      {"4294967296", std::nullopt, "file id does not fit 32 bits"},
      {"0x100000000", std::nullopt, "file id does not fit 32 bits"},
      {"", std::nullopt, kNotAnId},
      {"0x", std::nullopt, kNotAnId},
      {"0x1G", std::nullopt, kNotAnId},
      {"-1", std::nullopt, kNotAnId},
      {"+1", std::nullopt, kNotAnId},
      {"12 ", std::nullopt, kNotAnId},
  };
  for (const Case& c : cases) {
    const auto id = parse_file_id(c.text);
    if (c.id) {
      ASSERT_TRUE(id) << c.text << ": " << id.error();
      EXPECT_EQ(*id, *c.id) << c.text;
    } else {
      ASSERT_FALSE(id) << c.text;
      EXPECT_EQ(id.error(), c.error) << c.text;
    }
  }
}

TEST(ParseEntry, SplitsNamespaceIdFileAndTrailingFlags) {
  QetEntryOptions defaults;
  // No case in the table below names a level, so finding 5 in each entry shows that the defaults
  // are carried over. It also shows that a default level does not switch compression on.
  defaults.level = 5;
  struct Case {
    std::string text;
    std::string ns;
    std::uint32_t id;
    std::string file;
    bool compress;
    bool fallback;
  };
  // When flags contradict each other the later one wins: zstd,plain ends uncompressed and
  // fallback,regular ends without fallback.
  const Case cases[] = {
      {"eor/portal:0x0E000007=emotes.bin,zstd,fallback", "eor/portal", 0x0E000007, "emotes.bin",
       true, true},
      {"a:b:1=x", "a:b", 1, "x", false, false},            // NS ends at the last ':'
      {"ns:1=a=b", "ns", 1, "a=b", false, false},          // ... before the first '='
      {"ns:1=a,b.bin", "ns", 1, "a,b.bin", false, false},  // a comma in FILE
      {"ns:1=a,b,zstd", "ns", 1, "a,b", true, false},      // flags only at the end
      {"ns:1=f,zstd,plain,fallback,regular", "ns", 1, "f", false, false},  // in order written
      {"ns:1=-,fallback", "ns", 1, "-", false, true},
  };
  for (const Case& c : cases) {
    const auto entry = parse_entry(c.text, defaults);
    ASSERT_TRUE(entry) << c.text << ": " << entry.error();
    EXPECT_EQ(entry->namespace_label, c.ns) << c.text;
    EXPECT_EQ(entry->file_id, c.id) << c.text;
    EXPECT_EQ(entry->path, c.file) << c.text;
    EXPECT_EQ(entry->options.compress, c.compress) << c.text;
    EXPECT_EQ(entry->options.fallback, c.fallback) << c.text;
    EXPECT_EQ(entry->options.level, 5) << c.text;
  }

  // Values may be decimal or hex, and the written level 19 replaces the default 5.
  const auto valued = parse_entry("ns:1=f,level=19,type=7,storage=0x10,bits=0x80", defaults);
  ASSERT_TRUE(valued) << valued.error();
  EXPECT_TRUE(valued->options.compress);  // a level implies zstd
  EXPECT_EQ(valued->options.level, 19);
  EXPECT_EQ(valued->options.type_id, 7U);
  EXPECT_EQ(valued->options.storage_id, 0x10);
  EXPECT_EQ(valued->options.ignored_flags, 0x80);
}

TEST(ParseEntry, KeepsAWordNearAFlagAsSuspect) {
  struct Case {
    std::string text;
    std::string file;
    std::optional<std::string> suspect;
  };
  // A misspelt flag cannot be rejected, since a file name may contain commas, so it stays in the
  // path and is reported beside it. In a.bin,zsdt,fallback the last word is still taken as a flag.
  const Case cases[] = {
      {"ns:1=a.bin,zsdt", "a.bin,zsdt", "zsdt"},
      {"ns:1=a.bin,zsdt,fallback", "a.bin,zsdt", "zsdt"},  // the word that ends the flags
      {"ns:1=a.bin,levle=3", "a.bin,levle=3", "levle=3"},
      {"ns:1=notes,draft.txt", "notes,draft.txt", std::nullopt},
      {"ns:1=a,b", "a,b", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto entry = parse_entry(c.text, {});
    ASSERT_TRUE(entry) << c.text << ": " << entry.error();
    EXPECT_EQ(entry->path, c.file) << c.text;
    EXPECT_EQ(entry->suspect_flag, c.suspect) << c.text;
  }
}

TEST(NearestFlag, NamesTheFlagAsItIsWritten) {
  // The answer is in the form a user has to type, so flags with a value come back with a
  // placeholder: level and levle=3 both give level=N.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"zsdt", "zstd"},
      {"fallbak", "fallback"},
      {"regualr", "regular"},
      {"level", "level=N"},
      {"levle=3", "level=N"},
      {"bit=0x80", "bits=0xNN"},
      {"zstd=3", std::nullopt},  // a value only goes with a valued flag
      {"draft.txt", std::nullopt},
  };
  for (const auto& [word, flag] : cases) EXPECT_EQ(qetpack::nearest_flag(word), flag) << word;
}

TEST(ParseEntry, SaysWhatIsWrong) {
  // Several cases lie just past a limit: level 23 where 22 is the highest, storage 256 where 255
  // is, and an id of 2^32. A flag after an empty name does not become the name.
  const std::pair<std::string, std::string> cases[] = {
      {"eor/portal=a", "expected NS:ID=FILE"},
      {"eor/portal:7", "expected NS:ID=FILE"},
      {"eor/portal:0x1G=a", "expected a file id such as 0x0E000007 or 234881031"},
      {"eor/portal:4294967296=a", "file id does not fit 32 bits"},
      {"a-label-that-is-longer-than-32-bytes:1=a",
       "Invalid namespace: namespace label 'a-label-that-is-longer-than-32-bytes' exceeds 32 bytes"},
      {"ns:1=a,level=23", "expected a compression level from 1 to 22"},
      {"ns:1=a,storage=256", "storage: expected a number from 0 to 255"},
      {"ns:1=a,bits=x", "bits: expected a number from 0 to 255"},
      {"ns:1=", "FILE is empty"},
      {"ns:1=,zstd", "FILE is empty"},
  };
  for (const auto& [text, error] : cases) {
    const auto entry = parse_entry(text, {});
    ASSERT_FALSE(entry) << text;
    EXPECT_EQ(entry.error(), error) << text;
  }
}

TEST(EntryFlagsText, ReadsBackThroughApplyEntryFlag) {
  QetEntryOptions options;
  options.compress = true;
  options.fallback = true;
  options.type_id = 0xFFFFFFFF;
  options.storage_id = 3;
  options.ignored_flags = 0x40;
  const std::string text = qetpack::entry_flags_text(options);
  // The type is written in decimal and the bits in hex, so 0xFFFFFFFF appears as 4294967295.
  EXPECT_EQ(text, "zstd,fallback,type=4294967295,storage=3,bits=0x40");
  const auto entry = parse_entry("ns:1=f," + text, {});
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(qetpack::entry_flags_text(entry->options), text);
  // Default options are spelled out as well, not left as an empty text.
  EXPECT_EQ(qetpack::entry_flags_text({}), "plain,regular");
}

}  // namespace
