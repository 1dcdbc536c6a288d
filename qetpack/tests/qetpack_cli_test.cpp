// qetpack's command line, parsed in process: the usage errors with their exact texts, what the
// arguments turn into, and that the manual and the completions name every option of the table.
#include "qetpack_cli.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>  // fmt::join
#include <gtest/gtest.h>

namespace {

using qetpack::Command;
using qetpack::UsageError;

// The views point into args, which may be a temporary that is gone when the caller reads the
// result, so a Command can keep text only as a copy of its own.
tl::expected<Command, UsageError> parse(const std::vector<std::string>& args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  return qetpack::parse_command_line(views);
}

// The usage lines are compared character by character. They stand without the "Usage: " that the
// binary prints before them.
constexpr std::string_view kCreate = "qetpack create [OPTIONS] <OUT.qet> <ENTRY>...";
// extract takes two shapes: one key as NS and ID, or patterns, which go with '--all'. The rows on
// '--directory', '--jobs' and '--verbose' pin that those options belong to the second shape.
constexpr std::string_view kExtract =
    "qetpack extract [OPTIONS] <ARCHIVE> [<NS> <ID> | <PATTERN>...]";
constexpr std::string_view kCheck = "qetpack check [OPTIONS] <PATH>...";
constexpr std::string_view kEncodeTable = "qetpack encode-table [OPTIONS] <IN.tsv>... <OUT.bin>";
constexpr std::string_view kWhich = "qetpack which [OPTIONS] <PATH> [<NS> <ID>]";
constexpr std::string_view kAdd = "qetpack add [OPTIONS] <ARCHIVE> <ENTRY>...";
constexpr std::string_view kDelete = "qetpack delete [OPTIONS] <ARCHIVE> <KEY>...";

// One command line that must fail. It has no field for a tip, because the test that reads it
// demands that none is given.
struct UsageCase {
  std::vector<std::string> args;
  std::string message;
  // A view is enough here: it refers to string literals, which live as long as the program.
  std::string_view usage;
};

// A row pins which check answers as well as its words. 'ns:1' and 'ns:0x1' collide because ids are
// compared as numbers, and the report prints the shared key with eight hex digits, ns:0x00000001.
// 'encode-table out.bin' counts its one argument as the input and so misses the output. A mistyped
// name that lies near a known one does not belong here, since it would bring a tip; 'pack' and
// '--zstd' bring none. The first row has no arguments at all.
const UsageCase kUsageCases[] = {
    {{},
     "a command is required: create, add, update, delete, list, extract, encode-table, decode-table, check, which, diff, mount or help",
     "qetpack <COMMAND> [ARGS]..."},
    {{"pack"}, "unrecognized command 'pack'", "qetpack <COMMAND> [ARGS]..."},
    {{"create", "out.qet"},
     "the following required arguments were not provided:\n  <ENTRY>...",
     kCreate},
    {{"create"},
     "the following required arguments were not provided:\n  <OUT.qet>\n  <ENTRY>...",
     kCreate},
    {{"create", "out.qet", "eor/portal=a"},
     "invalid value 'eor/portal=a' for '<ENTRY>': expected NS:ID=FILE",
     kCreate},
    {{"create", "out.qet", "ns:1=a", "ns:0x1=b"},
     "entry ns:0x00000001 is given more than once",
     kCreate},
    {{"create", "out.qet", "--level"},
     "a value is required for '--level <N>' but none was supplied",
     kCreate},
    {{"create", "--level", "3", "--level=4", "out.qet", "ns:1=a"},
     "the argument '--level <N>' cannot be used multiple times",
     kCreate},
    {{"create", "--level", "0", "out.qet", "ns:1=a"},
     "invalid value '0' for '--level <N>': expected a compression level from 1 to 22",
     kCreate},
    {{"create", "--zstd", "out.qet", "ns:1=a"}, "unexpected argument '--zstd' found", kCreate},
    {{"create", "--manifest", "m.tsv"},
     "the following required arguments were not provided:\n  <OUT.qet>",
     kCreate},
    {{"create", "-j", "0", "out.qet", "ns:1=a"},
     "invalid value '0' for '--jobs <N>': expected a number of threads from 1 to 256",
     kCreate},
    {{"list", "--json=yes", "a.qet"},
     "unexpected value 'yes' for '--json' found; no more were expected",
     "qetpack list [OPTIONS] <ARCHIVE> [<PATTERN>...]"},
    {{"extract", "a.qet", "eor/portal"},
     "the following required arguments were not provided:\n  <ID>",
     kExtract},
    {{"extract", "a.qet"},
     "the following required arguments were not provided:\n  <NS>\n  <ID>",
     kExtract},
    {{"extract", "a.qet", "ns", "1", "2"}, "unexpected argument '2' found", kExtract},
    // Only what is missing is named.
    {{"extract", "--all", "-C", "d"},
     "the following required arguments were not provided:\n  <ARCHIVE>",
     kExtract},
    {{"extract", "-C", "d", "a.qet", "ns", "1"},
     "the argument '--directory <DIR>' can only be used with '--all'",
     kExtract},
    {{"extract", "-j", "2", "a.qet", "ns", "1"},
     "the argument '--jobs <N>' can only be used with '--all'",
     kExtract},
    {{"extract", "-v", "a.qet", "ns", "1"},
     "the argument '--verbose' can only be used with '--all'",
     kExtract},
    {{"extract", "--all", "-v", "-q", "a.qet"},
     "the argument '--quiet' cannot be used with '--verbose'",
     kExtract},
    {{"check", "-v", "--json", "a.qet"},
     "the argument '--verbose' cannot be used with '--json'",
     kCheck},
    {{"extract", "--all", "-C", "d", "-o", "x", "a.qet"},
     "the argument '--output <FILE>' cannot be used with '--all'",
     kExtract},
    {{"extract", "a.qet", "ns", "0x1G"},
     "invalid value '0x1G' for '<ID>': expected a file id such as 0x0E000007 or 234881031",
     kExtract},
    {{"encode-table", "emotes.tsv", "patch.tsv"},
     "refusing to write the table to 'patch.tsv': it looks like a source",
     kEncodeTable},
    {{"encode-table", "out.bin"},
     "the following required arguments were not provided:\n  <OUT.bin>",
     kEncodeTable},
    // The output is -o or the positional, not both.
    {{"create", "-o", "a.qet", "b.qet", "ns:1=a"},
     "the argument '--output <FILE>' cannot be used with '<OUT.qet>'",
     kCreate},
    {{"create", "-o", "a.qet"},
     "the following required arguments were not provided:\n  <ENTRY>...",
     kCreate},
    {{"encode-table", "-o", "t.bin"},
     "the following required arguments were not provided:\n  <IN.tsv>...",
     kEncodeTable},
    {{"encode-table", "--output", "t.bin", "--output=u.bin", "a.tsv"},
     "the argument '--output <FILE>' cannot be used multiple times",
     kEncodeTable},
    {{"decode-table", "-o"},
     "a value is required for '--output <FILE>' but none was supplied",
     "qetpack decode-table [OPTIONS] <SOURCE>"},
    {{"check"},
     "the following required arguments were not provided:\n  <PATH>...",
     "qetpack check [OPTIONS] <PATH>..."},
    {{"which", "content", "eor/portal"},
     "the following required arguments were not provided:\n  <ID>",
     kWhich},
    {{"which", "content", "eor/portal", "0x1G"},
     "invalid value '0x1G' for '<ID>': expected a file id such as 0x0E000007 or 234881031",
     kWhich},
    {{"which", "content", "ns", "1", "extra"}, "unexpected argument 'extra' found", kWhich},
    {{"diff", "a"},
     "the following required arguments were not provided:\n  <B>",
     "qetpack diff [OPTIONS] <A> <B>"},
    {{"help", "pack"}, "unrecognized command 'pack'", "qetpack help [COMMAND]"},
    // Standard input reads once: a second '-' would get no bytes and pass for an empty file.
    {{"create", "out.qet", "a:1=-", "a:2=-,zstd"},
     "standard input ('-') is given more than once: for entry a:0x00000001 and for entry "
     "a:0x00000002",
     kCreate},
    {{"create", "--manifest", "-", "out.qet", "a:2=-"},
     "standard input ('-') is given more than once: for '--manifest <FILE>' and for entry "
     "a:0x00000002",
     kCreate},
    // Edits replace a file: standard input has none to replace.
    {{"add", "-", "ns:1=a"},
     "invalid value '-' for '<ARCHIVE>': an archive on standard input cannot be changed where it "
     "lies; 'qetpack create' writes a new one",
     kAdd},
    {{"update", "a.qet"},
     "the following required arguments were not provided:\n  <ENTRY>...",
     "qetpack update [OPTIONS] <ARCHIVE> <ENTRY>..."},
    {{"update", "a.qet", "ns:1=a", "ns:0x1=b"},
     "entry ns:0x00000001 is given more than once",
     "qetpack update [OPTIONS] <ARCHIVE> <ENTRY>..."},
    {{"add", "-j", "0", "a.qet", "ns:1=a"},
     "invalid value '0' for '--jobs <N>': expected a number of threads from 1 to 256",
     kAdd},
    {{"delete", "a.qet", "eor/portal"},
     "invalid value 'eor/portal' for '<KEY>': expected NS:ID",
     kDelete},
    {{"delete", "a.qet", "ns:0x1G"},
     "invalid value 'ns:0x1G' for '<KEY>': expected a file id such as 0x0E000007 or 234881031",
     kDelete},
    {{"delete", "a.qet", ":1"},
     "invalid value ':1' for '<KEY>': Invalid namespace: namespace label cannot be empty",
     kDelete},
    {{"delete", "a.qet", "ns:1", "ns:0x1"}, "key ns:0x00000001 is given more than once", kDelete},
    {{"delete", "--compress", "a.qet", "ns:1"}, "unexpected argument '--compress' found", kDelete},
    {{"encode-table", "-", "-", "out.bin"},
     "standard input ('-') is given more than once for '<IN.tsv>...'",
     kEncodeTable},
};

// Walks the table and compares message and usage line as whole strings, so a change of wording in
// the parser has to be made in the table too.
TEST(QetpackCli, UsageErrorsNameTheMistakeAndTheUsageLine) {
  for (const UsageCase& c : kUsageCases) {
    const auto parsed = parse(c.args);
    // The joined arguments tell which row failed, as the rows have no names.
    const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    // This has to be an ASSERT: the lines after it call error(), which holds nothing when the
    // parse succeeded.
    ASSERT_FALSE(parsed) << shown;
    EXPECT_EQ(parsed.error().message, c.message) << shown;
    EXPECT_EQ(parsed.error().usage, c.usage) << shown;
    // An absent tip is part of what is pinned: a suggestion for a name as far off as 'pack' would
    // mislead the user.
    EXPECT_EQ(parsed.error().tip, std::nullopt) << shown;
  }
}

// The counterpart of the table above: here the wrong name is close to a known one, so the error
// must carry a tip besides its message. The usage line is not compared again.
TEST(QetpackCli, AMistypedNameGetsTheNearestKnownOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string tip;
  };
  // The message quotes what was typed, the tip gives the known form. '--directroy=d' is quoted
  // with its value but answered with '--directory', and 'levle=3' is answered with 'level=N', not
  // with the 3. In the last row a valid flag follows the wrong one, so the search for an unknown
  // flag cannot stop at the last word.
  const Case cases[] = {
      {{"lsit", "a.qet"}, "unrecognized command 'lsit'", "a similar subcommand exists: 'list'"},
      {{"help", "encode-tabel"},
       "unrecognized command 'encode-tabel'",
       "a similar subcommand exists: 'encode-table'"},
      {{"create", "--levle", "3", "o.qet", "ns:1=a"},
       "unexpected argument '--levle' found",
       "a similar argument exists: '--level'"},
      {{"extract", "--all", "--directroy=d", "a.qet"},
       "unexpected argument '--directroy=d' found",
       "a similar argument exists: '--directory'"},
      {{"list", "--hepl", "a.qet"},
       "unexpected argument '--hepl' found",
       "a similar argument exists: '--help'"},
      // No file by the whole name: the last word is a mistyped flag, not part of the name.
      {{"create", "o.qet", "ns:1=my-emotes.bin,zsdt"},
       "invalid value 'ns:1=my-emotes.bin,zsdt' for '<ENTRY>': unknown flag 'zsdt'",
       "a similar flag exists: 'zstd'"},
      {{"create", "o.qet", "ns:1=a.bin,levle=3,fallback"},
       "invalid value 'ns:1=a.bin,levle=3,fallback' for '<ENTRY>': unknown flag 'levle=3'",
       "a similar flag exists: 'level=N'"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(c.args);
    const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    ASSERT_FALSE(parsed) << shown;
    EXPECT_EQ(parsed.error().message, c.message) << shown;
    // tip is an optional compared with a plain string, which is equal only if a tip is present and
    // has this text.
    EXPECT_EQ(parsed.error().tip, c.tip) << shown;
  }
}

// Parses valid command lines and looks at the fields of the resulting variant. Each result is
// asserted before it is read where later lines build on it, so a refusal shows its message instead
// of ending in an exception or an invalid access.
TEST(QetpackCli, ArgumentsLandWhereTheTableSays) {
  // Covers the ways to write a value: attached to a short option (-j4), as the next argument, and
  // after '='. '--namespace' may be repeated, unlike '--level', which the usage table refuses the
  // second time.
  auto create = parse({"create", "--compress", "-j4", "--namespace", "a", "--namespace=b", "o.qet",
                       "ns:1=x,fallback", "ns:2=y"});
  ASSERT_TRUE(create) << create.error().message;
  // std::get throws if the parser chose another command. The reference points into create, which
  // is read again further down for output_by_option.
  const auto& c = std::get<qetpack::CreateCommand>(*create);
  EXPECT_EQ(c.output, "o.qet");
  // An ASSERT, since the next lines index both entries.
  ASSERT_EQ(c.entries.size(), 2U);
  EXPECT_EQ(c.entries[0].path, "x");
  // compress comes from the option before the entries and fallback from the entry's own flag, so
  // the entry must end up with the two merged.
  EXPECT_TRUE(c.entries[0].options.compress && c.entries[0].options.fallback);
  EXPECT_EQ(c.entries[1].path, "y");
  // Both spellings add to one list, in the order typed.
  EXPECT_EQ(c.empty_namespaces, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.jobs, 4U);

  // Patterns follow the archive; with one key they are one argument too many.
  auto list = parse({"list", "a.qet", "eor/*", "x"});
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(std::get<qetpack::ListCommand>(*list).patterns,
            (std::vector<std::string>{"eor/*", "x"}));
  // With '--all' the argument after the archive is a pattern. Without it the same word would be
  // read as NS, and the parser would ask for an ID.
  auto chosen = parse({"extract", "--all", "-C", "d", "a.qet", "eor/*"});
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(std::get<qetpack::ExtractCommand>(*chosen).patterns,
            (std::vector<std::string>{"eor/*"}));
  // The temporary result lives until the end of this full expression, long enough to read its
  // patterns.
  EXPECT_TRUE(std::get<qetpack::ExtractCommand>(*parse({"extract", "--all", "-C", "d", "a.qet"}))
                  .patterns.empty());

  // update keeps what was typed, to read it again over the record it replaces.
  auto update = parse({"update", "--fallback", "a.qet", "ns:1=x,zstd"});
  ASSERT_TRUE(update) << update.error().message;
  // update differs from create here: the entry is checked as text kept in typed, and options of
  // the command go to entries.defaults.
  const auto& u = std::get<qetpack::UpdateCommand>(*update);
  EXPECT_EQ(u.archive, "a.qet");
  EXPECT_EQ(u.typed, (std::vector<std::string>{"ns:1=x,zstd"}));
  // '--fallback' stands apart from typed, which still reads 'ns:1=x,zstd' without it.
  EXPECT_TRUE(u.entries.defaults.fallback);
  // A manifest takes the place of entries on the command line, so add with no ENTRY is accepted.
  auto add = parse({"add", "--manifest", "m.tsv", "a.qet"});
  ASSERT_TRUE(add) << add.error().message;
  EXPECT_EQ(std::get<qetpack::AddCommand>(*add).entries.manifest, "m.tsv");
  // A key splits at its last colon, because a namespace may hold colons itself: 'a:b:7' is
  // namespace 'a:b' with id 7, not 'a' with 'b:7'.
  auto remove = parse({"delete", "-v", "a.qet", "eor/portal:0x0E000007", "a:b:7"});
  ASSERT_TRUE(remove) << remove.error().message;
  using Keys = std::vector<std::pair<std::string, std::uint32_t>>;
  // Ids are stored as numbers, whether typed in hex or in decimal, so both kinds compare against
  // plain integers.
  EXPECT_EQ(std::get<qetpack::DeleteCommand>(*remove).keys,
            (Keys{{"eor/portal", 0x0E000007}, {"a:b", 7}}));

  auto from_manifest = parse({"create", "--manifest", "m.tsv", "o.qet"});
  ASSERT_TRUE(from_manifest) << from_manifest.error().message;
  // What the manifest lists is not part of the parse result: entries holds just those typed as
  // arguments.
  EXPECT_TRUE(std::get<qetpack::CreateCommand>(*from_manifest).entries.empty());

  // Of four positionals the last is the output and the three before it are sources. '-' keeps its
  // place among them, as the order of the sources decides which one overrides another.
  auto encode = parse({"encode-table", "a.tsv", "-", "b.tsv", "out.bin"});
  ASSERT_TRUE(encode) << encode.error().message;
  const auto& e = std::get<qetpack::EncodeTableCommand>(*encode);
  EXPECT_EQ(e.inputs, (std::vector<std::string>{"a.tsv", "-", "b.tsv"}));
  EXPECT_EQ(e.output, "out.bin");

  // -o names the output in place of the positional: every other argument is an entry or a source.
  auto create_o = parse({"create", "-o", "o.qet", "ns:1=x"});
  ASSERT_TRUE(create_o) << create_o.error().message;
  EXPECT_EQ(std::get<qetpack::CreateCommand>(*create_o).output, "o.qet");
  // output alone cannot tell '-o o.qet' from a positional o.qet, so the flag records which was
  // used.
  EXPECT_TRUE(std::get<qetpack::CreateCommand>(*create_o).output_by_option);
  // The one positional left must count as an entry and not as the output.
  EXPECT_EQ(std::get<qetpack::CreateCommand>(*create_o).entries.size(), 1U);
  // create, from the top of this test, named its output by position.
  EXPECT_FALSE(std::get<qetpack::CreateCommand>(*create).output_by_option);
  // b.bin would be the output if '--output' were absent. The option also accepts out.tsv, a name
  // of the kind that is refused as a source when it stands last among the positionals.
  auto encode_o = parse({"encode-table", "a.tsv", "b.bin", "--output=out.tsv"});
  ASSERT_TRUE(encode_o) << encode_o.error().message;
  EXPECT_EQ(std::get<qetpack::EncodeTableCommand>(*encode_o).inputs,
            (std::vector<std::string>{"a.tsv", "b.bin"}));
  EXPECT_EQ(std::get<qetpack::EncodeTableCommand>(*encode_o).output, "out.tsv");
  EXPECT_TRUE(std::get<qetpack::EncodeTableCommand>(*encode_o).output_by_option);

  // '-C' takes its value attached, as '-j' does above.
  auto all = parse({"extract", "--all", "-Cdir", "a.qet"});
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(std::get<qetpack::ExtractCommand>(*all).directory, "dir");
  auto here = parse({"extract", "--all", "a.qet"});
  ASSERT_TRUE(here) << here.error().message;
  // Without '-C' the directory is the current one, given as "." and not as an empty string.
  EXPECT_EQ(std::get<qetpack::ExtractCommand>(*here).directory, ".");

  // Naming just the path is enough for which: namespace and id fall back to this key. A namespace
  // without an id is still an error, as the usage table pins.
  auto which = parse({"which", "content"});
  ASSERT_TRUE(which) << which.error().message;
  EXPECT_EQ(std::get<qetpack::WhichCommand>(*which).namespace_label, "eor/portal");
  EXPECT_EQ(std::get<qetpack::WhichCommand>(*which).file_id, 0x0E000007U);

  // After "--" a leading '-' is a name, and a help flag is no longer one.
  auto dashed = parse({"list", "--", "--help"});
  ASSERT_TRUE(dashed) << dashed.error().message;
  // The same word before "--" would ask for help, so this proves that option parsing has ended.
  EXPECT_EQ(std::get<qetpack::ListCommand>(*dashed).archive, "--help");
}

// Reads a whole file of the source tree. It returns a value, which rules out ASSERT, so a file
// that cannot be opened is reported here and then gives an empty string, on which the checks of
// the callers fail as well.
std::string read_source(std::string_view relative) {
  std::ifstream in(fmt::format("{}/{}", QETPACK_SOURCE_DIR, relative), std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `text` holds `name` as a word of its own: "-o" is not found in "--output".
bool names(const std::string& text, std::string_view name) {
  // The hyphen belongs to the excluded neighbours, which is what keeps '-o' from matching inside
  // '--output'. '--output=FILE' still matches, since '=' may follow. The name goes into the
  // pattern unescaped, so it must hold no characters special to a regex; letters and hyphens are
  // fine.
  const std::regex word(fmt::format("(^|[^-A-Za-z0-9]){}($|[^-A-Za-z0-9])", name));
  return std::regex_search(text, word);
}

// The man page's subsections of `command`, without font changes and with hyphens unescaped.
std::string man_sections(const std::string& page, std::string_view command) {
  std::string out;
  std::size_t at = 0;
  while ((at = page.find("\n.SS \"", at)) != std::string::npos) {
    // Steps over the six characters of the marker, so that the section starts with the command's
    // name and the next search finds the following heading.
    at += 6;
    // Ends at the next heading, whether .SS or .SH. For the last section find gives npos, and
    // substr then stops at the end of the page.
    std::size_t end = page.find("\n.S", at);
    std::string section = page.substr(at, end - at);
    section = std::regex_replace(section, std::regex(R"(\\f[BIRP])"), "");
    section = std::regex_replace(section, std::regex(R"(\\-)"), "-");
    // This comes after the unescaping because the page writes encode\-table where the command is
    // encode-table. The space after the name demands a whole word, and a command with several
    // headings gets them all joined.
    if (section.starts_with(fmt::format("{} ", command))) out += section;
  }
  return out;
}

// The text between "CASE)" at `indent` and the ";;" that ends it.
std::string case_branch(const std::string& script, std::string_view indent,
                        std::string_view command) {
  // The newline and the exact indent tie the match to one level of nesting, so reindenting a
  // script breaks the lookup. The command must stand alone before the ")": 'add|update)' would be
  // found for neither.
  const std::string start = fmt::format("\n{}{})", indent, command);
  const std::size_t at = script.find(start);
  // Empty means that there is no such branch; a caller below relies on that.
  if (at == std::string::npos) return {};
  // The first ";;" counts as the end, so a branch must not contain a case of its own.
  const std::size_t end = script.find(";;", at);
  return script.substr(at, end - at);
}

// Looks for each form of each option in the part that belongs to its command, so an option
// described under another command does not count. The checks are EXPECTs, and one run lists all
// the gaps.
TEST(QetpackCli, TheManualAndBothCompletionsNameEveryOption) {
  const std::string page = read_source("doc/qetpack.1.in");
  const std::string bash = read_source("share/bash-completion/completions/qetpack");
  const std::string zsh = read_source("share/zsh/vendor-completions/_qetpack");
  for (const qetpack::DocumentedOption& o : qetpack::option_table()) {
    std::vector<std::string> forms = {std::string(o.long_name)};
    // A short_name of 0 stands for an option without a short form.
    if (o.short_name != 0) forms.push_back(fmt::format("-{}", o.short_name));
    const std::string man = man_sections(page, o.command);
    // The two scripts nest their branches differently: four spaces in bash's, eight in zsh's.
    const std::string bash_options = case_branch(bash, "    ", o.command);
    const std::string zsh_branch = case_branch(zsh, "        ", o.command);
    for (const std::string& form : forms) {
      EXPECT_TRUE(names(man, form)) << o.command << " " << form << ": not in qetpack(1)";
      EXPECT_TRUE(names(bash_options, form)) << o.command << " " << form << ": not in bash's";
      EXPECT_TRUE(names(zsh_branch, form)) << o.command << " " << form << ": not in zsh's";
    }
  }
}

// The words between the quotes of `name='...'` in a shell script.
std::set<std::string> quoted_words(const std::string& script, std::string_view name) {
  std::smatch m;
  // The name is not anchored and the first match wins, so callers pass a longer name such as
  // 'local options' or cut the script down to one line first.
  const std::regex assignment(fmt::format("{}='([^']*)'", name));
  std::set<std::string> words;
  // A missing assignment gives an empty set, which then differs from what the caller expects.
  if (!std::regex_search(script, m, assignment)) return words;
  std::istringstream in(m[1].str());
  // Splits at any white space. The set drops order and repeats, so the scripts may list their
  // words in any order.
  for (std::string word; in >> word;) words.insert(word);
  return words;
}

// The long form and, if there is one, the short form with its hyphen. A set returned by value can
// be handed straight to merge, which takes the nodes out of it.
std::set<std::string> forms_of(const qetpack::DocumentedOption& o) {
  std::set<std::string> forms = {std::string(o.long_name)};
  if (o.short_name != 0) forms.insert(fmt::format("-{}", o.short_name));
  return forms;
}

// The page and zsh's script are searched for each known command, while bash's list is compared as
// a whole set, which also catches a command that no longer exists.
TEST(QetpackCli, TheManualAndBothCompletionsNameEveryCommand) {
  const std::string page = read_source("doc/qetpack.1.in");
  const std::string bash = read_source("share/bash-completion/completions/qetpack");
  const std::string zsh = read_source("share/zsh/vendor-completions/_qetpack");
  std::set<std::string> table;
  for (std::string_view command : qetpack::command_names()) {
    table.emplace(command);
    // Writes the hyphen as the page's source does, the reverse of what man_sections undoes:
    // encode-table becomes encode\-table.
    const std::string in_man = std::regex_replace(std::string(command), std::regex("-"), "\\-");
    EXPECT_NE(page.find(fmt::format("\n.SS \"{} ", in_man)), std::string::npos)
        << command << ": not in qetpack(1)";
    EXPECT_NE(zsh.find(fmt::format("\n    '{}:", command)), std::string::npos)
        << command << ": not in zsh's commands";
    // Being offered in the list is not enough: the command also needs a branch that completes its
    // arguments.
    EXPECT_FALSE(case_branch(zsh, "        ", command).empty()) << command << ": no zsh branch";
  }
  EXPECT_EQ(quoted_words(bash, "commands"), table);
}

// A completion that offers an option the command no longer has sends the user into a usage error.
TEST(QetpackCli, TheCompletionsOfferOnlyTheTablesOptions) {
  const std::string bash = read_source("share/bash-completion/completions/qetpack");
  const std::string zsh = read_source("share/zsh/vendor-completions/_qetpack");
  // Gathers the options that take a value over all commands, because bash's script keeps one such
  // list for all of them.
  std::set<std::string> valued;
  for (std::string_view command : qetpack::command_names()) {
    // '--help' is put in by hand, in its long form alone, so both scripts may offer it for a
    // command whose rows do not name it.
    std::set<std::string> forms = {"--help"}, long_forms = {"--help"};
    for (const qetpack::DocumentedOption& o : qetpack::option_table()) {
      if (o.command != command) continue;
      forms.merge(forms_of(o));
      // The pattern for zsh's branch finds long options only, so it gets a set without the short
      // forms.
      long_forms.emplace(o.long_name);
      if (o.takes_value) valued.merge(forms_of(o));
    }
    // A command without a line of its own offers the default list.
    const std::string own = fmt::format("\n    {}) options", command);
    // The search text starts with a newline, so line is the position of that newline and not of
    // the first letter.
    const std::size_t line = bash.find(own);
    // The end is searched from line + 1, as line itself is a newline. Cutting to this one line
    // keeps quoted_words from reading another command's options.
    const std::set<std::string> offered =
        line == std::string::npos
            ? quoted_words(bash, "local options")
            : quoted_words(bash.substr(line, bash.find('\n', line + 1) - line), "options");
    // Equal sets mean that bash offers nothing extra and leaves nothing out.
    EXPECT_EQ(offered, forms) << command;
    const std::string zsh_branch = case_branch(zsh, "        ", command);
    const std::regex long_option("--[a-z][-a-z]*");
    // The iterator refers to zsh_branch and long_option without copying them, so both must be
    // named variables that outlive the loop.
    for (auto it = std::sregex_iterator(zsh_branch.begin(), zsh_branch.end(), long_option);
         it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(long_forms.contains(it->str())) << command << " " << it->str() << ": in zsh's";
    }
  }
  // This has to wait until the loop has gone through all commands, as valued is complete only
  // then.
  EXPECT_EQ(quoted_words(bash, "valued"), valued);
}

}  // namespace
