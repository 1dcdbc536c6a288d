/*
 * Checks how log filter text is parsed, when log lines are coloured and how a record is laid out.
 * The filter and colour checks are table-driven: a row of a case array becomes one named test, and
 * a shared body feeds the row's inputs to the library and compares the outcome. Filter text,
 * environment values and the terminal flag are passed in as plain arguments, so the rows set no
 * process variables and share no state. Timestamps and records are compared with exact strings.
 */
#include "logging.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mimecat {
namespace {

constexpr std::string_view kRepo = "quillmoor_content::repository";

// One question put to a parsed filter. Rows often pair an admitted level with the next less severe
// one refused, which pins the threshold from both sides.
struct Probe {
  LogLevel level;
  std::string_view target;
  bool admitted;
};

struct FilterCase {
  // Ends up in the test's name, so it must be unique in the array and hold only letters, digits
  // and underscores.
  const char* name;
  std::string_view value;
  std::vector<std::string> warnings;
  std::vector<Probe> probes;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be shown as
// raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class LogFilterParse : public testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterParse, WarnsAndAdmits) {
  std::vector<std::string> warnings;
  const LogFilter filter = LogFilter::parse(GetParam().value, warnings);
  // Count, text and order must all agree, so a row with an empty list also requires that nothing
  // is reported.
  EXPECT_EQ(warnings, GetParam().warnings);
  for (const Probe& probe : GetParam().probes) {
    EXPECT_EQ(filter.enabled(probe.level, probe.target), probe.admitted)
        << "level " << static_cast<int>(probe.level) << " target " << probe.target;
  }
}

// The longest matching target decides, not the most permissive: with
// quillmoor_content::repository=warn and quillmoor_content=info, Info from kRepo is refused, yet
// Info from quillmoor_content::x passes. A bad directive is reported and dropped while its
// neighbours stay: "x=loud, a=b=c ,warn" gives two warnings and still admits Warn. If no directive
// is left, only errors pass.
const FilterCase kFilterCases[] = {
    {"UnsetMeansErrorsOnly",
     "",
     {},
     {{LogLevel::Error, kRepo, true}, {LogLevel::Warn, kRepo, false}}},
    {"OnlySeparators", " , ,", {}, {{LogLevel::Error, "x", true}, {LogLevel::Warn, "x", false}}},
    {"BareLevelAnyCase",
     "WaRn",
     {},
     {{LogLevel::Warn, kRepo, true}, {LogLevel::Info, kRepo, false}}},
    {"Off", "off", {}, {{LogLevel::Error, kRepo, false}}},
    {"WordIsTargetAtAllLevels",
     "loud",
     {},
     {{LogLevel::Trace, "loudspeaker", true}, {LogLevel::Error, kRepo, false}}},
    {"TargetWithEmptyLevel",
     "quillmoor_content= ",
     {},
     {{LogLevel::Trace, kRepo, true}, {LogLevel::Error, "other", false}}},
    {"TargetLevelUpperCase",
     "quillmoor_content=INFO",
     {},
     {{LogLevel::Info, kRepo, true}, {LogLevel::Debug, kRepo, false}}},
    {"PrefixIsBytewiseNotByModule", "quillmoor=info", {}, {{LogLevel::Info, kRepo, true}}},
    {"LongestTargetWinsEitherOrder",
     "quillmoor_content::repository=warn,quillmoor_content=info",
     {},
     {{LogLevel::Warn, kRepo, true},
      {LogLevel::Info, kRepo, false},
      {LogLevel::Info, "quillmoor_content::x", true}}},
    {"TargetedBeatsGlobal",
     "quillmoor_content=warn,info",
     {},
     {{LogLevel::Info, kRepo, false},
      {LogLevel::Warn, kRepo, true},
      {LogLevel::Info, "other", true}}},
    {"LaterSameTargetReplaces", "a=trace,a=error", {}, {{LogLevel::Warn, "a", false}}},
    {"BadLevelFallsBackToDefault",
     "mytarget=loud",
     {"invalid logging spec 'loud'"},
     {{LogLevel::Error, kRepo, true}, {LogLevel::Warn, "mytarget", false}}},
    {"TwoEqualsReportedWhole",
     "x=loud, a=b=c ,warn",
     {"invalid logging spec 'loud'", "invalid logging spec 'a=b=c'"},
     {{LogLevel::Warn, kRepo, true}}},
    {"TooManySlashes",
     "warn/b/c",
     {"invalid logging spec 'warn/b/c' (too many '/'s)"},
     {{LogLevel::Error, kRepo, true}, {LogLevel::Warn, kRepo, false}}},
    {"BadRegexKeepsDirectives",
     "info/(",
     {"invalid regex filter - missing ): ("},
     {{LogLevel::Info, kRepo, true}}},
    // The directive is trimmed as a whole; the text after '=' must be a level name exactly.
    {"SpaceAfterEqualsIsNoLevel",
     "quillmoor_content= info",
     {"invalid logging spec ' info'"},
     {{LogLevel::Error, kRepo, true}, {LogLevel::Info, kRepo, false}}},
    {"SpaceBeforeEqualsStaysInTarget",
     "quillmoor_content =info",
     {},
     {{LogLevel::Info, "quillmoor_content x", true}, {LogLevel::Error, kRepo, false}}},
    {"TabEndingDirectiveIsTrimmed",
     "quillmoor_content=info\t,warn",
     {},
     {{LogLevel::Info, kRepo, true},
      {LogLevel::Debug, kRepo, false},
      {LogLevel::Info, "other", false}}},
};
INSTANTIATE_TEST_SUITE_P(All, LogFilterParse, testing::ValuesIn(kFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogFilterRegex, MatchesAnywhereInMessage) {
  std::vector<std::string> warnings;
  const LogFilter filter = LogFilter::parse("info/Mount(ed)?", warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(filter.message_matches("archive Mounted here"));
  EXPECT_FALSE(filter.message_matches("Could not open"));
}

// A slash with nothing after it and no slash at all must behave alike: no message is filtered out.
TEST(LogFilterRegex, EmptyExpressionMatchesEverything) {
  std::vector<std::string> warnings;
  EXPECT_TRUE(LogFilter::parse("info/", warnings).message_matches("anything"));
  EXPECT_TRUE(LogFilter::parse("info", warnings).message_matches("anything"));
  EXPECT_TRUE(warnings.empty());
}

// nullptr: the variable is unset.
struct ColourCase {
  const char* name;
  // "always" and "never" outrank the variables and the terminal check, but only in lower case.
  const char* style;
  const char* no_color;
  const char* clicolor_force;
  // "0" turns colour off on a capable terminal; "1" makes up for an unset TERM but not for output
  // that is no terminal.
  const char* clicolor;
  const char* term;
  // Being set is enough, even to an empty string, unlike NO_COLOR and CLICOLOR_FORCE, whose empty
  // values are ignored.
  const char* ci;
  bool is_terminal;
  bool colour;
};

// Keeps an empty value apart from an unset one, which the rows rely on. The view borrows the row's
// string literal, so it stays valid for the whole run.
std::optional<std::string_view> variable(const char* value) {
  return value ? std::optional<std::string_view>(value) : std::nullopt;
}

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class LogColour : public testing::TestWithParam<ColourCase> {};

TEST_P(LogColour, Decides) {
  const ColourCase& c = GetParam();
  // Filled by position with five values of one type: a swapped pair would still compile and test
  // the wrong variable.
  const ColourEnv env{variable(c.no_color), variable(c.clicolor_force), variable(c.clicolor),
                      variable(c.term), variable(c.ci)};
  EXPECT_EQ(log_colour(variable(c.style), env, c.is_terminal), c.colour);
}

// clang-format off
const ColourCase kColourCases[] = {
    // name                     style     NO_COLOR CLICOLOR_FORCE CLICOLOR TERM     CI      tty    colour
    {"AlwaysWithoutTerminal",   "always", "1",     nullptr,       nullptr, nullptr, nullptr, false, true},
    {"NeverBeatsForce",         "never",  nullptr, "1",           nullptr, nullptr, nullptr, true,  false},
    {"StyleIsCaseSensitive",    "ALWAYS", nullptr, nullptr,       nullptr, nullptr, nullptr, false, false},
    {"NoColorBeatsForce",       nullptr,  "1",     "1",           nullptr, nullptr, nullptr, true,  false},
    {"EmptyNoColorIgnored",     nullptr,  "",      "1",           nullptr, nullptr, nullptr, false, true},
    {"EmptyForceIgnored",       nullptr,  nullptr, "",            nullptr, nullptr, nullptr, false, false},
    {"ClicolorZeroOnTerminal",  nullptr,  nullptr, nullptr,       "0",     "xterm", nullptr, true,  false},
    {"NotATerminal",            nullptr,  nullptr, nullptr,       "1",     "xterm", "true",  false, false},
    {"TerminalWithTerm",        nullptr,  nullptr, nullptr,       nullptr, "xterm", nullptr, true,  true},
    {"DumbTerm",                nullptr,  nullptr, nullptr,       nullptr, "dumb",  nullptr, true,  false},
    {"DumbTermWithEmptyCi",     nullptr,  nullptr, nullptr,       nullptr, "dumb",  "",      true,  true},
    {"ClicolorWithoutTerm",     nullptr,  nullptr, nullptr,       "1",     nullptr, nullptr, true,  true},
    {"TerminalAlone",           nullptr,  nullptr, nullptr,       nullptr, nullptr, nullptr, true,  false},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(All, LogColour, testing::ValuesIn(kColourCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FormatTimestamp, UtcWholeSeconds) {
  EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00Z");
  // 1740821405 is 20148 days of 86400 seconds plus 34205 seconds, and 34205 is 9 h 30 min 5 s.
  EXPECT_EQ(format_timestamp(1740821405), "2025-03-01T09:30:05Z");
}

TEST(FormatRecord, PadsLevelAndIndentsFurtherLines) {
  // INFO is padded to the five columns of ERROR. Four spaces follow each newline of the message,
  // the last one too, so a message ending in a newline yields a final line of spaces only.
  EXPECT_EQ(format_record("T", LogLevel::Info, kRepo, "one\ntwo\n", false),
            "[T INFO  quillmoor_content::repository] one\n    two\n    \n");
  EXPECT_EQ(format_record("T", LogLevel::Error, "t", "m", false), "[T ERROR t] m\n");
}

TEST(FormatRecord, ColourKeepsTextAndDimsBrackets) {
  const std::string line = format_record("T", LogLevel::Warn, "t", "m", true);
  // The level's padding lies inside its colour, and each colour is reset before plain text
  // resumes. Without the escapes this reads "[T WARN  t] m", the uncoloured layout.
  EXPECT_EQ(line, "\x1b[2m[\x1b[0mT \x1b[33mWARN \x1b[0m t\x1b[2m]\x1b[0m m\n");
}

}  // namespace
}  // namespace mimecat
