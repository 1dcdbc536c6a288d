/*
 * Checks how argument lists are parsed and how the texts shown to the user are laid out, without
 * starting the program. Three tables drive the parsing tests: lists that give a Cli, lists that
 * give a UsageError and lists that give an InfoRequest. A parse result is an expected whose value
 * is a variant, so the tests first check that parsing succeeded and then which alternative came
 * back. The remaining tests compare the tip, program name, help screen, usage error and version
 * line with literal text.
 */
#include "cli.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mimecat {
namespace {

// Takes a vector so that a test can pass a braced list directly. The lists start at the first
// argument after the program name, so an empty one means that the user typed nothing more.
tl::expected<ParsedArgs, UsageError> parse(const std::vector<std::string_view>& args) {
  return parse_args(args);
}

struct AcceptCase {
  // Becomes the last part of the test's name, so it must be unique within the table and made of
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  std::vector<std::string_view> args;
  Cli expected;
};

// GoogleTest finds this by argument-dependent lookup; without it, a failure would show the
// parameter as raw bytes.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class ParseArgsAccepts : public testing::TestWithParam<AcceptCase> {};

TEST_P(ParseArgsAccepts, GivesCli) {
  auto parsed = parse(GetParam().args);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // Must hold before the std::get below, which throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<Cli>(*parsed));
  EXPECT_EQ(std::get<Cli>(*parsed), GetParam().expected);
}

// The expected values are path, token and limit, with 50 where no limit was given. An absent token
// is nullopt, while `--token ""` and `--token=` both give an empty string. An attached value runs
// from the first equals sign, so `--token=a=b` gives "a=b".
const AcceptCase kAcceptCases[] = {
    {"PathOnlyTakesDefaultLimit", {"content"}, {"content", std::nullopt, 50}},
    {"OptionsBeforeAndAfterPath",
     {"--limit", "3", "content", "--token", "wave"},
     {"content", "wave", 3}},
    {"AttachedValues", {"--token=wave", "--limit=+7", "content"}, {"content", "wave", 7}},
    {"LeadingZeros", {"content", "--limit", "007"}, {"content", std::nullopt, 7}},
    {"LargestLimit",
     {"content", "--limit", "18446744073709551615"},
     {"content", std::nullopt, UINT64_MAX}},
    {"EmptyTokenAsNextArgument", {"content", "--token", ""}, {"content", "", 50}},
    {"EmptyTokenAttached", {"content", "--token="}, {"content", "", 50}},
    {"AttachedValueMayStartWithHyphen", {"content", "--token=-x"}, {"content", "-x", 50}},
    {"LoneHyphenIsAValue", {"--token", "-", "-"}, {"-", "-", 50}},
    {"DoubleDashEndsOptions", {"--limit", "2", "--", "-x.qet"}, {"-x.qet", std::nullopt, 2}},
    {"DoubleDashMakesOptionNamesPaths", {"--", "--help"}, {"--help", std::nullopt, 50}},
    {"TokenValueWithEquals", {"--token=a=b", "p"}, {"p", "a=b", 50}},
    {"NonUtf8PathKeptAsBytes", {"d\xe9"}, {"d\xe9", std::nullopt, 50}},
};
INSTANTIATE_TEST_SUITE_P(All, ParseArgsAccepts, testing::ValuesIn(kAcceptCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RejectCase {
  const char* name;
  std::vector<std::string_view> args;
  // The bare message, without the "error: " prefix and the usage lines that usage_error_text adds.
  std::string_view message;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class ParseArgsRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(ParseArgsRejects, WithMessage) {
  auto parsed = parse(GetParam().args);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, GetParam().message);
}

// A separate argument that starts with a hyphen is not taken as a value, so `--limit -1` lacks
// one, while the attached `--limit=-1` reaches the number parser and fails on its digits. The
// limit 18446744073709551616 is one more than UINT64_MAX, the largest that the accepting table
// holds. Bytes that are not UTF-8 are rejected in a token, but in an unexpected argument they are
// shown as U+FFFD.
const RejectCase kRejectCases[] = {
    {"NoArguments", {}, "the following required arguments were not provided:\n  <PATH>"},
    {"OnlyOptions",
     {"--limit", "3"},
     "the following required arguments were not provided:\n  <PATH>"},
    {"EmptyPath", {""}, "a value is required for '<PATH>' but none was supplied"},
    {"SecondPositional", {"a", "b"}, "unexpected argument 'b' found"},
    {"UnknownLong", {"a", "--limt", "3"}, "unexpected argument '--limt' found"},
    {"UnknownShort", {"a", "-x"}, "unexpected argument '-x' found"},
    {"FlagWithValue", {"a", "--help=yes"}, "unexpected argument '--help=yes' found"},
    {"LimitWithoutValue",
     {"a", "--limit"},
     "a value is required for '--limit <LIMIT>' but none was supplied"},
    {"TokenWithoutValue",
     {"a", "--token"},
     "a value is required for '--token <TOKEN>' but none was supplied"},
    {"HyphenArgumentIsNoValue",
     {"a", "--limit", "-1"},
     "a value is required for '--limit <LIMIT>' but none was supplied"},
    {"DoubleDashIsNoValue",
     {"--token", "--", "a"},
     "a value is required for '--token <TOKEN>' but none was supplied"},
    {"LimitTwice",
     {"--limit=1", "--limit=1", "a"},
     "the argument '--limit <LIMIT>' cannot be used multiple times"},
    {"TokenTwice",
     {"--token", "x", "a", "--token=y"},
     "the argument '--token <TOKEN>' cannot be used multiple times"},
    {"LimitEmpty",
     {"--limit=", "a"},
     "invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string"},
    {"LimitNotDigits",
     {"--limit=abc", "a"},
     "invalid value 'abc' for '--limit <LIMIT>': invalid digit found in string"},
    {"LimitLonePlus",
     {"--limit=+", "a"},
     "invalid value '+' for '--limit <LIMIT>': invalid digit found in string"},
    {"LimitNegative",
     {"--limit=-1", "a"},
     "invalid value '-1' for '--limit <LIMIT>': invalid digit found in string"},
    {"LimitSpace",
     {"--limit= 7", "a"},
     "invalid value ' 7' for '--limit <LIMIT>': invalid digit found in string"},
    {"LimitTooLarge",
     {"--limit=18446744073709551616", "a"},
     "invalid value '18446744073709551616' for '--limit <LIMIT>': number too large to fit in target type"},
    {"TokenNotUtf8",
     {"--token", "\xff", "a"},
     "invalid UTF-8 was detected in one or more arguments"},
    {"TokenNotUtf8Attached",
     {"--token=\xffwave", "a"},
     "invalid UTF-8 was detected in one or more arguments"},
    {"UnexpectedNonUtf8ShownLossy", {"a", "b\xff"}, "unexpected argument 'b\xef\xbf\xbd' found"},
    // Left to right: the first fault wins over a later help request.
    {"FaultBeforeHelp",
     {"a", "--limit=x", "--help"},
     "invalid value 'x' for '--limit <LIMIT>': invalid digit found in string"},
};
INSTANTIATE_TEST_SUITE_P(All, ParseArgsRejects, testing::ValuesIn(kRejectCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RequestCase {
  const char* name;
  std::vector<std::string_view> args;
  InfoRequest expected;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class ParseArgsRequests : public testing::TestWithParam<RequestCase> {};

// Help and version requests come back as values, not errors, even though most rows have no path.
TEST_P(ParseArgsRequests, AnsweredWhateverElseIsMissing) {
  auto parsed = parse(GetParam().args);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_TRUE(std::holds_alternative<InfoRequest>(*parsed));
  EXPECT_EQ(std::get<InfoRequest>(*parsed), GetParam().expected);
}

// Parsing stops at the request: in HelpBeforeLaterFault neither the bad limit nor the second path
// is reported. FaultBeforeHelp in the rejecting table is the reverse order.
const RequestCase kRequestCases[] = {
    {"LongHelp", {"--help"}, InfoRequest::Help},
    {"ShortHelp", {"-h"}, InfoRequest::Help},
    {"ShortVersion", {"-V"}, InfoRequest::Version},
    {"VersionAfterPath", {"no-such-dir", "--version"}, InfoRequest::Version},
    {"HelpBeforeLaterFault", {"--help", "--limit=x", "a", "b"}, InfoRequest::Help},
};
INSTANTIATE_TEST_SUITE_P(All, ParseArgsRequests, testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseArgsTip, NamesSimilarOption) {
  auto parsed = parse({"a", "--limt", "3"});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().tip, "a similar argument exists: '--limit'");
  // An option that resembles no known one gets no tip.
  EXPECT_EQ(parse({"a", "--frobnicate"}).error().tip, std::nullopt);
}

// A trailing slash does not hide the name. A final component that is not UTF-8, an empty path and
// one ending in ".." fall back to the fixed name.
TEST(ProgramName, FinalComponentWhenUtf8) {
  EXPECT_EQ(program_name("/opt/tools/mimecat-dev"), "mimecat-dev");
  EXPECT_EQ(program_name("mimecat"), "mimecat");
  EXPECT_EQ(program_name("./bin/mimecat/"), "mimecat");
  EXPECT_EQ(program_name("bin/mime\xff"), "quillmoor-tools");
  EXPECT_EQ(program_name(""), "quillmoor-tools");
  EXPECT_EQ(program_name("a/.."), "quillmoor-tools");
}

TEST(HelpText, PlainLayout) {
  EXPECT_EQ(
      help_text("mimecat", false),
      "Inspect the resolved soul-emote catalog from mounted QET content\n"
      "\n"
      "Usage: mimecat [OPTIONS] <PATH>\n"
      "\n"
      "Arguments:\n"
      "  <PATH>  QET directory or single QET archive to inspect\n"
      "\n"
      "Options:\n"
      "      --token <TOKEN>  Optional soul-emote token to resolve directly, such as wave\n"
      "      --limit <LIMIT>  Limit the number of rows printed for full catalog output [default: 50]\n"
      "  -h, --help           Print help\n"
      "  -V, --version        Print version\n");
}

TEST(HelpText, ColourOnlyAddsSequences) {
  std::string coloured = help_text("mimecat", true);
  // Without this check the comparison below would also pass if colour added nothing at all.
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  // Cuts out one sequence per round, from the escape up to and including the next 'm': for
  // "\x1b[1m" at 0 the 'm' is at 3, so 4 bytes go. This relies on sequences that end in 'm'.
  for (std::size_t at; (at = coloured.find("\x1b[")) != std::string::npos;)
    coloured.erase(at, coloured.find('m', at) - at + 1);
  EXPECT_EQ(coloured, help_text("mimecat", false));
}

TEST(UsageErrorText, PlainLayout) {
  EXPECT_EQ(
      usage_error_text(UsageError{"unexpected argument 'x' found", std::nullopt}, "mimecat", false),
      "error: unexpected argument 'x' found\n\nUsage: mimecat [OPTIONS] <PATH>\n\n"
      "For more information, try '--help'.\n");
  // The tip gets a paragraph of its own between the error and the usage line, and the given
  // program name appears in the usage line.
  EXPECT_EQ(
      usage_error_text(
          UsageError{"unexpected argument '--limt' found", "a similar argument exists: '--limit'"},
          "mc", false),
      "error: unexpected argument '--limt' found\n\n  tip: a similar argument exists: '--limit'\n\n"
      "Usage: mc [OPTIONS] <PATH>\n\nFor more information, try '--help'.\n");
}

// Takes no program name, so a renamed binary still prints the same version line.
TEST(VersionText, UsesCommandName) { EXPECT_EQ(version_text(), "quillmoor-tools 0.1.0\n"); }

}  // namespace
}  // namespace mimecat
