// Parses qetpack's command line into one Command, or the usage error to report. Every command is
// described once, in one table: its usage line, help, options with their help lines, positionals,
// and the rules between them. The help screens' option lines and the main help's list of commands
// are made from it; one matcher serves them all, and each command's builder only turns values
// into its Command.
#include "qetpack_cli.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "quillmoor_content/nearest_name.h"
#include "quillmoor_content/repository.h"
#include "quillmoor_dat/resource_namespace.h"

namespace qetpack {
namespace {

namespace fs = std::filesystem;

// Ends with the Commands heading and its line feed, because main_help appends the first command's
// line directly after it.
constexpr std::string_view kMainHelpHead =
    R"(Pack, inspect and take apart QET archives; turn chat pose tables into text and back

Usage: qetpack <COMMAND> [ARGS]...

Commands:
)";
// Starts with an empty line that sets it off from the last command. The -h and -V named here stand
// in no command's option list; parse_command_line answers them before any matching.
constexpr std::string_view kMainHelpTail = R"(
A file may be given as - for standard input or output. An archive may be named without its .qet
extension, as with mimecat. 'qetpack help <COMMAND>' or 'qetpack <COMMAND> --help' shows the
arguments and options of a command.

Options:
  -h, --help     Print help
  -V, --version  Print version
)";

// Ends with an empty line because help_screen puts the Options heading right after it; the other
// argument texts do the same. The rule that an entry always has a '=' is what build_create relies
// on to tell an entry from an output name.
constexpr std::string_view kCreateHelp = R"(Arguments:
  <OUT.qet>  The archive to write, or - for standard output (not a terminal; see -o). An
             archive already there is replaced only once the new one is complete, so a failure
             leaves it as it was.
  <ENTRY>    NS:ID=FILE[,FLAG]... stores the bytes of FILE (- for standard input) under
             namespace NS, file id ID. May be left out when --manifest gives the entries.

  ID is hexadecimal after 0x (0x0E000007) or decimal. NS ends at the last ':' before the first
  '=', so it may hold ':' but not '='. Trailing FLAGs apply to this entry only and win over the
  options below:
    zstd | plain          store compressed, or as is
    fallback | regular    mark as a fallback entry, or as a regular one
    level=N               compression level from 1 to 22 (implies zstd)
    type=N, storage=N     the index record's type id and storage id (default 0)
    bits=0xNN             flag bits that readers ignore, stored as given
  Example: eor/portal:0x0E000007=emotes.bin,zstd,fallback
  FILE may hold commas: a word after one that is no flag stays part of FILE, unless no file has
  that name and the word is a near miss of a flag, which is then reported.
  An entry is at most 4294967295 bytes, stored or decompressed.
  Memory stays under about 100 MB whatever the inputs' size and -j: about 40 MB at level 3,
  80 MB at level 9 and 90 MB at levels 13 to 22, where compressing one 4 MiB piece takes 35 to
  70 MB, so that pieces there are compressed one or two at a time whatever -j says.

)";

// Leaves the entry syntax to create's help, as both go through entries_to_store. That the entries
// may be left out is enforced by optional_with in the command table, so the two have to change
// together.
constexpr std::string_view kAddHelp = R"(Arguments:
  <ARCHIVE>  The archive to change. The new archive takes its name only once it is whole, with
             the old one's mode and owner, so a failure leaves the old one as it was.
  <ENTRY>    NS:ID=FILE[,FLAG]... as create takes it ('qetpack help create'), for a key the
             archive does not hold; 'update' replaces an entry it holds. May be left out when
             --manifest gives the entries.

The archive's other entries are copied as they are stored, never decompressed, so memory does
not grow with the archive. A FILE may be the archive itself: the old one is read as it was.

)";

// The promise that an entry keeps its flags unless told otherwise needs more than the merged
// options, so build_update also hands on the entry arguments as they were typed.
constexpr std::string_view kUpdateHelp = R"(Arguments:
  <ARCHIVE>  The archive to change, replaced as add replaces it
  <ENTRY>    NS:ID=FILE[,FLAG]... as create takes it, for a key the archive holds ('add' adds
             one it does not): FILE's bytes take the place of that entry's. May be left out
             when --manifest gives the entries.

The entry keeps its flags, type and storage ids, and is stored compressed when it was, unless
its FLAGs or the options say otherwise; a manifest line's flags are all of an entry's, as create
reads them. A key the archive holds more than once (extract --all writes the copies as .2, .3)
becomes one entry. The other entries are copied as they are stored.

)";

// A key here is an entry's text up to its '='; build_delete splits it at the last ':' and refuses
// the same key twice.
constexpr std::string_view kDeleteHelp = R"(Arguments:
  <ARCHIVE>  The archive to change, replaced as add replaces it
  <KEY>...   NS:ID of an entry to remove, as 0x0E000007 or decimal; each must be there

A key the archive holds more than once loses every copy, and a namespace left without entries
goes with them; an archive left with no namespace is written, with a warning, since mimecat
skips it. The other entries are copied as they are stored.

)";

// That each pattern must match a record cannot be known while parsing, so build_list passes the
// patterns on unchecked.
constexpr std::string_view kListHelp = R"(Arguments:
  <ARCHIVE>     The archive to list, or - for standard input
  <PATTERN>...  List only the records whose path under extract --all matches one of these
                shell patterns (see extract); each must match a record

Rows are printed as the index is read, in index order. FLAGS names zstd and fallback, and shows
any other bit that is set in hexadecimal.

)";

// Describes two forms of one command. The table drops NS and ID when --all is given, and
// build_extract refuses patterns when it is not.
constexpr std::string_view kExtractHelp = R"(Arguments:
  <ARCHIVE>  The archive to read, or - for standard input
  <NS> <ID>  The entry to write, to standard output unless -o says otherwise; bytes are not
             written to a terminal unless -o - asks for it
  <PATTERN>...
             With --all, write only the entries whose path under DIR matches one of these
             shell patterns, as eor/portal/* or */0x0E00000?; '*' and '?' match '/' too, and
             each pattern must match an entry

)";
// Printed below the options through after_options, hence the empty line at its start rather than
// at its end.
constexpr std::string_view kExtractAfter = R"(
The manifest is UTF-8 text, one line per entry: NAMESPACE<TAB>ID<TAB>FLAGS<TAB>FILE, FLAGS as
in create's entries (- for none) and FILE relative to the manifest's folder; a line with only
NAMESPACE names a namespace without entries. Lines starting with '#' are comments; in fields,
\t \n \r \\ and \# stand for a tab, a line feed, a carriage return, a backslash and '#'. In
the folder names of a namespace's parts, '%' is written %25, a leading '.' %2E, the '0' of a
leading "0x" %30 and an empty part %, so that no entry lands outside DIR, in a hidden folder or
on another entry's file; so are, as %XX, what Windows cannot hold (a trailing dot or space, the
characters <>:"\|?* and controls, the first letter of CON, PRN, AUX, NUL, COM1-COM9 and
LPT1-LPT9 with or without an extension), the same on every system. A repeated key's file gets
.2, .3 and so on. No symbolic link inside DIR is followed.
)";

// Of the two limits on the output name, build_encode_table checks only the .tsv ending, and only
// for the positional form; it does not compare the output with the sources.
constexpr std::string_view kEncodeTableHelp = R"(Arguments:
  <IN.tsv>   Table sources, in layering order; - reads one from standard input. A content
             folder or an archive gives the table mimecat reads from it, so a patch file can be
             layered on it: encode-table -o mod.bin CONTENT my-changes.tsv
  <OUT.bin>  The table to write, or - for standard output (not a terminal; see -o). It may
             not end in .tsv, which guards a source against a forgotten output name, nor be one
             of the sources under another name. With -o every argument is a source.

Table sources:
  UTF-8 text, one record per line, fields separated by one tab. A line that starts with '#' is
  a comment, and blank lines are skipped. Before the first section:
    id<TAB>ID               table id [default: 0x0E000007]
    tokens-word<TAB>0xHHHH  the word after the tokens' count, which the client ignores [default: 0]
    poses-word<TAB>0xHHHH   the same after the poses' count [default: 0]
    tail<TAB>HEX            the bytes after the last text, in place of its padding [default:
                            zero padding, nothing more]
  Then the sections, each entry in table order:
    [tokens]   then lines  TOKEN<TAB>POSE
    [poses]    then lines  POSE<TAB>MY_EMOTE<TAB>OTHER_EMOTE  (an emote may be empty)
  In fields, \t \n \r \\ stand for a tab, a line feed, a carriage return and a backslash,
  \# and \[ for a '#' or '[' that starts a line, \xHH for one stored byte and \uHHHH for one
  UTF-16 code unit. A field is stored as is when it is ASCII, else as UTF-8 behind a byte order
  mark, unless attributes at its start say otherwise: \{windows-1252}, \{utf-8}, \{utf-16le},
  \{utf-16be}, \{pad=HEX} for padding bytes that are not zero, and \{dup} for an entry whose
  key repeats an earlier one; several go in one list, as \{utf-16le,pad=01}.
  Keys compare as the client decodes them. A key may appear once per file unless marked dup.
  Given several files, a later file's line replaces the line with the same key from an earlier
  one, so a patch file lists only what it changes. decode-table writes this form; the README
  ("The table text") and qetpack(1) describe it in full.

)";

// The key is spelled out as text here, while the code takes it from kChatPoseTableKey, so a change
// of that constant has to be repeated in this text and in which's.
constexpr std::string_view kDecodeTableHelp = R"(Arguments:
  <SOURCE>  A table file, an archive or a content folder. A folder or an archive gives the table
            that mimecat reads from it (eor/portal 0x0E000007, in precedence order, a regular
            entry before a fallback one). A file named *.qet or starting with the QET magic is an
            archive, any other file a table; a path that names nothing is tried with the
            extension .qet, as mimecat does. - reads a table or an archive from standard input.

)";

// The 20 in this text is kMissingPoseLines written out by hand; changing the constant leaves the
// help behind unless this is edited too.
constexpr std::string_view kCheckHelp = R"(Arguments:
  <PATH>  A content folder, an archive, or - for an archive on standard input

Reports each archive that mimecat would skip, with mimecat's reason; index records outside their
namespace's run, out of file id order or repeated; entries whose bytes lie outside the file, do
not decompress or decompress to another size; and a chat pose table that does not decode. Prints
one line per problem, then a summary, and exits with 1 when there was any problem. Tokens whose
pose the table mimecat reads lacks are warnings (the first 20 of each table, then their count),
which leave the status at 0, and so is a folder's winning table that lacks tokens or poses of the
table it hides: a table replaces the whole table. On a terminal, a run that takes a while shows its progress on
standard error.

)";

// The default key shown here is filled in by build_which when no NS is given, since the table can
// only say that the pair is optional.
constexpr std::string_view kWhichHelp = R"(Arguments:
  <PATH>     A content folder or an archive, mounted as mimecat mounts it
  <NS> <ID>  The entry's key [default: eor/portal 0x0E000007, the chat pose table]

Lists the mounted archives in mimecat's precedence order, each with its answer for the key:
regular, fallback, absent or unreadable (mimecat takes an unreadable index as absent), then the
winner: the first regular entry, else the first fallback one. Archives that mimecat skips follow
with the reason. For the chat pose table, a warning follows when the winning table lacks tokens
or poses of the table it hides. Exits with 1 when no archive supplies the key.

)";

// Status 1 means a difference was found, so a failed comparison needs 2; a script that treats each
// non-zero status alike would mix the two up.
constexpr std::string_view kDiffHelp = R"(Arguments:
  <A>  A content folder or an archive, read as mimecat reads it
  <B>  The same for the other side

Prints one line per difference, tokens first, then poses, each in key order:
  + token "hi": "Wave"                         only B has the token; its pose
  - token "ghost": "NoSuchPose"                only A has it
  ~ token "wave": "Wave" -> "BigWave"          its pose changed
  + pose "Bow": "You bow.", "%n bows."         only B has the pose; its two emote texts
  - pose ...                                   only A has it
  ~ pose "Wave": "a", "b" -> "c", "d"          its texts changed
Texts are JSON strings. Exits with 0 when the catalogs are equal, 1 when they differ and 2 when
they cannot be compared.

)";

// Uses extract's terms for folder names and escapes, so a change to that naming concerns both
// texts.
constexpr std::string_view kMountHelp = R"(Arguments:
  <CONTENT>     A content folder or an archive, mounted as mimecat mounts it
  <MOUNTPOINT>  An existing folder to show it in

The folder holds what extract --all writes, without its manifest: a folder per namespace part,
a file per key named by its id (0x0E000007), with the same % escapes. Each key is the entry
mimecat would read: the first regular entry in precedence order, else the first fallback one.
Entries are decompressed as they are read, a frame at a time where they are stored as several;
a few of them are kept, 64 MB at most unless one frame is larger. An archive that changes while
mounted, and an entry that fails the reader's checks, read as an I/O error, the reason logged to
standard error. Unmount with 'fusermount3 -u MOUNTPOINT', or stop the serving process (SIGINT,
SIGTERM). Needs /dev/fuse and fusermount3 (the fuse3 package); Linux only.

)";

constexpr std::string_view kHelpHelp = "";

// The usage line for errors raised before a command is known: no arguments at all, or a first word
// that names no command. After that, each error shows the command's own line.
constexpr std::string_view kMainUsage = "qetpack <COMMAND> [ARGS]...";

// An option, made as option("--jobs", "<N>", 'j') and refined by the rules it follows.
struct OptionSpec {
  // Kept with its dashes, because match compares it with the word as typed, up to any '='. It is
  // also the key under which Matched stores the option, so builders must ask for exactly this
  // spelling.
  std::string_view name;   // long form, "--level"
  // Whether this is empty decides how the option parses: match takes a value only when there is
  // one to name, and option_table reports the same distinction.
  std::string_view value;  // "<N>"; empty for a flag
  // The letter alone, without its dash; match compares it with the second character of the word.
  char short_name = 0;     // 0 when there is none
  // For a flag, repeating changes nothing but is accepted; for an option with a value, values()
  // returns all of them in the order typed.
  bool many = false;       // may be repeated
  // Rules between options, each naming the other's long form; empty when there is none.
  std::string_view needs;        // given without it: a usage error
  std::string_view needed_by;    // missing when it is given
  // Enough on one of the two options, since check_against looks at every given option. The message
  // names the declaring side first, whichever was typed first.
  std::string_view excludes;     // given with it: a usage error
  // Only '\n' breaks a line; option_lines adds the indentation, so the text must not bring its
  // own.
  std::string_view description;  // its help, lines split where the screen breaks them

  // Like the other refiners, returns a changed copy, so that a whole option can be written as one
  // chained expression inside the command table. Their order in the chain does not matter, as each
  // sets a different field.
  OptionSpec described(std::string_view text) const {
    OptionSpec o = *this;
    o.description = text;
    return o;
  }

  // Without this, a second use is a usage error, even for a flag such as --json.
  OptionSpec repeatable() const {
    OptionSpec o = *this;
    o.many = true;
    return o;
  }
  // For options that mean nothing alone: extract's -j 4 without --all is refused instead of being
  // silently ignored.
  OptionSpec only_with(std::string_view other) const {
    OptionSpec o = *this;
    o.needs = other;
    return o;
  }
  OptionSpec required_with(std::string_view other) const {
    OptionSpec o = *this;
    o.needed_by = other;
    return o;
  }
  // Holds one name only; a second call in the same chain would replace the first.
  OptionSpec conflicts_with(std::string_view other) const {
    OptionSpec o = *this;
    o.excludes = other;
    return o;
  }

  // How messages show the option: its long form, a space and its value name.
  std::string shown() const {
    // A flag is just its name, --json; an option with a value reads as --level <N>. The help
    // screens use this form too, so errors and help always agree.
    return value.empty() ? std::string(name) : fmt::format("{} {}", name, value);
  }
};

// Leaving out value makes a flag. A flag with a short form therefore passes an empty value
// explicitly, as option("--quiet", {}, 'q') does.
OptionSpec option(std::string_view name, std::string_view value = {}, char short_name = 0) {
  OptionSpec o;
  o.name = name;
  o.value = value;
  o.short_name = short_name;
  return o;
}

// One positional argument, or several that come together ("<NS> <ID>"). A name ending in "..."
// takes one argument or more.
struct PositionalSpec {
  // Spelled with their brackets and dots as in the usage line. Builders look arguments up by the
  // same text, so renaming one here without its builder makes arg() find nothing.
  std::vector<std::string_view> names;
  // Applies to the group as a whole; once its first argument is there, check_against wants the
  // others even when this is false.
  bool required = true;
  std::string_view optional_with_;  // this option makes it optional
  std::string_view absent_with_;    // this option takes its place: no argument fills it

  // Drops the requirement unconditionally, unlike optional_with, which drops it only when the
  // named option is given.
  PositionalSpec optional() const {
    PositionalSpec p = *this;
    p.required = false;
    return p;
  }
  // Lets another option stand in for the arguments without forbidding them: create takes entries,
  // a manifest or both.
  PositionalSpec optional_with(std::string_view option) const {
    PositionalSpec p = *this;
    p.optional_with_ = option;
    return p;
  }
  // Stronger than optional_with: the slot vanishes, and later arguments move up. With create -o
  // x.qet, the first positional is already an entry.
  PositionalSpec absent_with(std::string_view option) const {
    PositionalSpec p = *this;
    p.absent_with_ = option;
    return p;
  }
  // Takes the test for given options as a function, so the spec needs to know nothing of Matched,
  // which is defined after it.
  bool present(const std::function<bool(std::string_view)>& given) const {
    return absent_with_.empty() || !given(absent_with_);
  }
  // Says nothing of a group that is already started; check_against adds that case itself.
  bool needed(const std::function<bool(std::string_view)>& given) const {
    return required && (optional_with_.empty() || !given(optional_with_));
  }
};

// Several names in one call make one group that comes whole or not at all; separate calls make
// arguments that are checked one by one.
PositionalSpec positional(std::initializer_list<std::string_view> names) {
  PositionalSpec p;
  p.names = names;
  return p;
}

// The arguments of one command, sorted into options and positionals.
struct Matched {
  // Keys view the names in the static command table and values view the caller's argument words,
  // so a Matched must not outlive those words.
  std::map<std::string_view, std::vector<std::string_view>>
      options;  // by long name; a flag holds ""
  // The spans in by_name point into this vector. Nothing may be added to it once check_against has
  // filled them, or a reallocation would leave them dangling.
  std::vector<std::string_view> positionals;
  // The positionals by the name that takes them, once their count is checked.
  std::map<std::string_view, std::span<const std::string_view>> by_name;

  // True for a flag as well, because match stores an empty text for each flag it sees.
  bool has(std::string_view name) const { return options.contains(name); }
  std::optional<std::string_view> value(std::string_view name) const {
    const auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    // front() needs a non-empty list, which match ensures: it makes an entry and then either adds
    // a value or returns an error. For an option that may not be repeated, this is its only value.
    return it->second.front();
  }
  // An option that was not given yields an empty list, so callers can loop over it without asking
  // has() first. That also lets entries_to_store ask for --namespace on behalf of add and update,
  // which do not have it.
  std::vector<std::string_view> values(std::string_view name) const {
    const auto it = options.find(name);
    return it == options.end() ? std::vector<std::string_view>{} : it->second;
  }
  // The argument of a positional that takes one, when it was given.
  std::optional<std::string_view> arg(std::string_view name) const {
    // by_name is filled by check_against, not by match, so before that call every positional looks
    // absent. A span that is there but empty counts as absent too.
    const auto it = by_name.find(name);
    if (it == by_name.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  }
  // The arguments of a positional that takes several.
  std::span<const std::string_view> args(std::string_view name) const {
    // An empty span stands for no arguments, so a loop over it does nothing; use arg() where the
    // difference between given and not given matters.
    const auto it = by_name.find(name);
    return it == by_name.end() ? std::span<const std::string_view>() : it->second;
  }
};

// A command's usage errors: each names the command's usage line.
class Usage {
 public:
  // Keeps only a view, so the line must outlive this object; the lines passed in are constants or
  // come from the static command table. Each error copies the line into its own string.
  explicit Usage(std::string_view line) : line_(line) {}

  // The other members all end here. Returning tl::unexpected, not a whole expected, lets functions
  // with different result types return it directly.
  tl::unexpected<UsageError> error(std::string message,
                                   std::optional<std::string> tip = std::nullopt) const {
    return tl::make_unexpected(UsageError{std::move(message), std::string(line_), std::move(tip)});
  }
  // Takes every missing name at once, so that the user sees them all in one error, each on a line
  // of its own.
  tl::unexpected<UsageError> missing(std::span<const std::string> names) const {
    std::string message = "the following required arguments were not provided:";
    for (std::string_view name : names) message += fmt::format("\n  {}", name);
    return error(std::move(message));
  }
  // Serves both an unknown option, where a tip may name a similar one, and a positional too many,
  // where there is none.
  tl::unexpected<UsageError> unexpected(std::string_view arg,
                                        std::optional<std::string> tip = std::nullopt) const {
    return error(fmt::format("unexpected argument '{}' found", arg), std::move(tip));
  }
  // The argument is named as the help shows it, and why is the reason text from the value's own
  // parser: invalid value '300' for '--jobs <N>', then the range.
  tl::unexpected<UsageError> invalid(std::string_view value, std::string_view argument,
                                     std::string_view why) const {
    return error(fmt::format("invalid value '{}' for '{}': {}", value, argument, why));
  }

  // For errors that are made outside this class but should still show this command's usage, as
  // build_help's for an unknown command name.
  std::string_view line() const { return line_; }

 private:
  std::string_view line_;
};

using Builder = tl::expected<Command, UsageError> (*)(const Usage&, const Matched&);

// One row of the command table. Parsing, help screens, the main help and the exported option list
// all read these rows, so a rule put here takes effect in each of them. The fields after build
// have defaults and may be left out of a row.
struct CommandSpec {
  // Compared exactly with the first argument; there are no abbreviations or aliases.
  std::string_view name;
  std::string_view summary;  // the first line of its help
  std::string_view usage;
  std::string_view help;  // what follows the usage line, up to the options
  std::vector<OptionSpec> options;
  std::vector<PositionalSpec> positionals;
  // Called only after match and check_against have succeeded, which is why builders dereference
  // required arguments without testing them.
  Builder build;  // what the table cannot say: values and how they fit together
  std::string_view after_options = {};  // what the help screen says below them
  // Used by main_help alone; the command's own screen still opens with summary.
  std::string_view listed = {};         // its line in the main help, when not the summary
  // A fixed column has to leave room for the longest form plus its two-space indent, as
  // option_lines only pads and never wraps. Zero has it measured instead.
  std::size_t option_column = 0;        // where option texts start; 0: past the longest form

  std::string help_screen() const;
  // Dereferences the search result without a test, so the name must be in this command's list. An
  // only_with rule that names an option the command lacks would read past the end here.
  const OptionSpec& option(std::string_view long_name) const {
    return *std::find_if(options.begin(), options.end(),
                         [&](const OptionSpec& o) { return o.name == long_name; });
  }
};

// "-j, --jobs <N>", or "    --json" without a short form, as the help screens align them.
std::string option_form(const OptionSpec& o) {
  // Four spaces stand in for the short form and its comma, so the long names line up in one
  // column.
  const std::string short_form = o.short_name != 0 ? fmt::format("-{}, ", o.short_name) : "    ";
  return fmt::format("{}{}", short_form, o.shown());
}

// The option lines of a help screen, --help last: each description starts at one column, and its
// further lines are indented to it.
std::string option_lines(std::span<const OptionSpec> options, std::size_t column) {
  // --help is added here because no command lists it. The pointers in all refer to this local and
  // to the caller's options, and do not leave the function.
  OptionSpec help = option("--help", {}, 'h').described("Print help");
  std::vector<const OptionSpec*> all;
  for (const OptionSpec& o : options) all.push_back(&o);
  all.push_back(&help);
  if (column == 0) {
    // The 4 is the two-space indent plus a gap of two: '-j, --jobs <N>' has 14 characters, so it
    // puts the texts at column 18 if no form is longer.
    for (const OptionSpec* o : all) column = std::max(column, option_form(*o).size() + 4);
  }
  std::string out;
  for (const OptionSpec* o : all) {
    std::string_view text = o->description;
    const std::string form = option_form(*o);
    // The indent is already printed, so the form is padded to column - 2: at column 26 it fills 24
    // characters and the text starts right at the column.
    fmt::format_to(std::back_inserter(out), "  {:<{}}", form, column - 2);
    // Prints each piece that ends in a line feed, followed by the next line's indentation; what is
    // left, the whole text when it has no line feed, is printed after the loop.
    for (std::size_t nl; (nl = text.find('\n')) != std::string_view::npos;
         text.remove_prefix(nl + 1)) {
      fmt::format_to(std::back_inserter(out), "{}\n{:<{}}", text.substr(0, nl), "", column);
    }
    fmt::format_to(std::back_inserter(out), "{}\n", text);
  }
  return out;
}

// Puts no separators of its own around help and after_options beyond what the format shows, so
// those texts carry their own empty lines.
std::string CommandSpec::help_screen() const {
  return fmt::format("{}\n\nUsage: {}\n\n{}Options:\n{}{}", summary, usage, help,
                     option_lines(options, option_column), after_options);
}

// "a similar argument exists: '--level'" for "--levle".
std::optional<std::string> similar_option_tip(std::string_view arg,
                                              std::span<const OptionSpec> options) {
  // A mistyped short option is one letter, too little to guess from, so only long forms get a tip.
  if (!arg.starts_with("--")) return std::nullopt;
  // Put in by hand since the options list lacks it; without it, --hlep would get no tip.
  std::vector<std::string_view> names = {"--help"};
  for (const OptionSpec& o : options) names.push_back(o.name);
  // The value is cut off before comparing, so --levle=4 is matched as --levle. Without the cut, a
  // long value would make every name look far away.
  const auto near = quillmoor::content::nearest_name(arg.substr(0, arg.find('=')), names);
  if (!near) return std::nullopt;
  return fmt::format("a similar argument exists: '{}'", *near);
}

// A lone "-" is not an option, as it stands for standard input or output. Anything longer with a
// leading dash is one, a negative number included.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// Sorts the words by the option list alone: it knows which options take values, but not how many
// positionals are wanted or which options go together. It stops at the first error, and
// check_against does the rest.
tl::expected<Matched, UsageError> match(const Usage& usage, std::span<const OptionSpec> options,
                                        std::span<const std::string_view> args) {
  Matched matched;
  // Once set, each later word is a positional, even one with a leading dash or a second "--".
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_ended || !looks_like_option(arg)) {
      matched.positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // The "--" itself is dropped and does not count as a positional.
      options_ended = true;
      continue;
    }
    // A value comes attached ("--level=4", "-Cdir") or as the next argument.
    const OptionSpec* option = nullptr;
    std::optional<std::string_view> attached;
    if (arg.starts_with("--")) {
      // Splits at the first '=', so a value may hold more of them. Without one, eq is npos and
      // substr(0, eq) is the whole word.
      const std::size_t eq = arg.find('=');
      const std::string_view name = arg.substr(0, eq);
      if (eq != std::string_view::npos) attached = arg.substr(eq + 1);
      for (const OptionSpec& o : options) {
        if (o.name == name) option = &o;
      }
    } else {
      for (const OptionSpec& o : options) {
        // Only the character after the dash is compared; what follows is either the value or makes
        // the word an error.
        if (o.short_name != 0 && o.short_name == arg[1]) option = &o;
      }
      // With -j4 the value is 4. A '=' is not skipped for short options: -j=4 gives the value
      // "=4", which parse_jobs then refuses.
      if (option != nullptr && arg.size() > 2) {
        if (option->value.empty())
          option = nullptr;  // flags do not bundle
        else
          attached = arg.substr(2);
      }
    }
    if (option == nullptr) return usage.unexpected(arg, similar_option_tip(arg, options));
    // operator[] makes the entry at this point, and that entry is what has() tests. Each path
    // below therefore has to add a value or return an error.
    std::vector<std::string_view>& seen = matched.options[option->name];
    // An entry that already holds something, be it a flag's empty text, marks an earlier use.
    if (!seen.empty() && !option->many) {
      return usage.error(
          fmt::format("the argument '{}' cannot be used multiple times", option->shown()));
    }
    if (option->value.empty()) {
      // Catches --json=1, and --json= as well, since attached is set even when nothing follows the
      // '='.
      if (attached) {
        return usage.error(
            fmt::format("unexpected value '{}' for '{}' found; no more were expected", *attached,
                        option->shown()));
      }
      // Adds an empty text, which makes the flag count as seen when it comes again.
      seen.emplace_back();
      continue;
    }
    // The next word is taken only if it does not look like an option, so a forgotten value does
    // not swallow the option after it. "-o -" works, "--level -3" ends in the error below, and
    // "--level=-3" reaches the level parser.
    if (!attached && i + 1 < args.size() && !looks_like_option(args[i + 1])) attached = args[++i];
    // Refuses an empty value in either form, so builders never see one: both --output= and
    // --output "" end here.
    if (!attached || attached->empty()) {
      return usage.error(
          fmt::format("a value is required for '{}' but none was supplied", option->shown()));
    }
    seen.push_back(*attached);
  }
  return matched;
}

// Checks what the table says of the matched arguments: the rules between options, then which
// arguments are missing or one too many, and hands each positional to its name.
tl::expected<void, UsageError> check_against(const CommandSpec& spec, const Usage& usage,
                                             Matched& m) {
  // Options are visited in table order, so when several rules are broken, the one listed first in
  // the table is reported, not the first on the command line.
  for (const OptionSpec& o : spec.options) {
    if (!m.has(o.name)) continue;
    // Checked before the positionals, so extract A -j 4 complains of the missing --all, not of the
    // missing NS and ID.
    if (!o.needs.empty() && !m.has(o.needs)) {
      return usage.error(fmt::format("the argument '{}' can only be used with '{}'", o.shown(),
                                     spec.option(o.needs).shown()));
    }
    if (!o.excludes.empty() && m.has(o.excludes)) {
      return usage.error(fmt::format("the argument '{}' cannot be used with '{}'", o.shown(),
                                     spec.option(o.excludes).shown()));
    }
  }

  // Lets a PositionalSpec ask about options without seeing Matched.
  const auto given_option = [&](std::string_view name) { return m.has(name); };
  std::vector<std::string_view> slots;  // in order; a "..." name counts once
  std::optional<std::size_t> rest;      // the slot that takes the arguments left over
  std::vector<std::string> missing;
  // A group left half given is missing the rest even when it is optional.
  const std::size_t given = m.positionals.size();
  for (const PositionalSpec& p : spec.positionals) {
    // A group replaced by an option adds no slots, so the arguments after it are counted from its
    // place.
    if (!p.present(given_option)) continue;
    // Taken before the group's names are added, so it tells whether at least one argument falls
    // into this group. For which PATH NS there are 2 arguments and 1 slot before the pair: the
    // pair is started, and ID is reported missing.
    const bool started = given > slots.size();
    for (std::string_view name : p.names) {
      // The slot about to be added has an index equal to slots.size(), so it is empty when that
      // index is not below given. A "..." name needs one argument by this test when it is
      // required.
      if (slots.size() >= given && (p.needed(given_option) || started)) missing.emplace_back(name);
      // There is room for one such name per command; a second would replace the first and be
      // treated as taking a single argument.
      if (name.ends_with("...")) rest = slots.size();
      slots.push_back(name);
    }
  }
  for (const OptionSpec& o : spec.options) {
    if (!o.needed_by.empty() && m.has(o.needed_by) && !m.has(o.name)) missing.push_back(o.shown());
  }
  // Comes before the hand-out below, which can then count on each required slot having its
  // argument.
  if (!missing.empty()) return usage.missing(missing);
  // Names the first argument that no slot takes. With a "..." name there cannot be one too many,
  // since it takes any number.
  if (!rest && given > slots.size()) return usage.unexpected(m.positionals[slots.size()]);

  const std::span<const std::string_view> args(m.positionals);
  // Slots that take exactly one argument. What they do not use goes to the "..." name, wherever it
  // stands.
  const std::size_t fixed = slots.size() - (rest ? 1 : 0);
  // The test keeps the unsigned subtraction from wrapping when there are fewer arguments than
  // single slots, as with optional ones left out.
  const std::size_t rest_size = given > fixed ? given - fixed : 0;
  std::size_t at = 0;
  // Stops when the arguments run out, so an optional name left empty gets no entry in by_name.
  for (std::size_t i = 0; i < slots.size() && at < given; ++i) {
    // For encode-table with a.tsv b.tsv out.bin there are 2 slots, 1 of them fixed, so the "..."
    // slot takes 2 arguments and the last goes to OUT.bin. When rest is empty the comparison is
    // false and every slot takes one.
    const std::size_t count = rest == i ? rest_size : 1;
    m.by_name[slots[i]] = args.subspan(at, count);
    at += count;
  }
  return {};
}

// <NS> <ID> of an entry key.
tl::expected<std::pair<std::string, std::uint32_t>, UsageError> parse_key(
    const Usage& usage, std::string_view ns, std::string_view id_text) {
  // The namespace is checked first, so with both wrong the error is about NS. Each error quotes
  // the text as typed.
  auto label = checked_namespace(ns);
  if (!label) return usage.invalid(ns, "<NS>", label.error());
  auto id = parse_file_id(id_text);
  if (!id) return usage.invalid(id_text, "<ID>", id.error());
  return std::pair{std::move(*label), *id};
}

// -j N: threads from 1 to 256; 0 when not given.
tl::expected<unsigned, UsageError> parse_jobs(const Usage& usage, const Matched& m) {
  const auto jobs = m.value("--jobs");
  // 0 is free to mean not given, because a typed 0 is refused below.
  if (!jobs) return 0U;
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(jobs->data(), jobs->data() + jobs->size(), n);
  // The test of end refuses trailing characters, as in 4x, which from_chars alone would read as 4.
  // An overflow shows up in ec, and a sign is refused because from_chars takes none for an
  // unsigned number.
  if (ec != std::errc() || end != jobs->data() + jobs->size() || n == 0 || n > 256)
    return usage.invalid(*jobs, "--jobs <N>", "expected a number of threads from 1 to 256");
  return n;
}

// Declared ahead of the table because of a circle: build_help calls these three, they read
// commands(), and commands() holds build_help.
std::string_view help_of(std::string_view command);  // nothing known: empty
std::string_view main_help();
tl::unexpected<UsageError> unrecognized_command(std::string_view name, std::string_view usage);

Verbosity verbosity_of(const Matched& m) {
  // The order of the tests does not decide anything for the user: in every command that has both
  // options, --quiet conflicts with --verbose and check_against has already refused the pair.
  if (m.has("--quiet")) return Verbosity::Quiet;
  return m.has("--verbose") ? Verbosity::Verbose : Verbosity::Normal;
}

// What create, add and update store: the ENTRY arguments, the manifest and the options.
tl::expected<CreateCommand, UsageError> entries_to_store(const Usage& usage, const Matched& m) {
  // Built before the entries are read, since parse_entry starts from these values and lets an
  // entry's own flags change them. Where an option stands on the command line makes no difference.
  quillmoor::dat::QetEntryOptions defaults;
  defaults.compress = m.has("--compress");
  defaults.fallback = m.has("--fallback");
  if (const auto level_text = m.value("--level")) {
    auto level = parse_level(*level_text);
    if (!level) return usage.invalid(*level_text, "--level <N>", level.error());
    defaults.level = *level;
    // A level implies compression, so --level 9 needs no --compress beside it.
    defaults.compress = true;
  }
  CreateCommand create;
  // Only create has this option; for add and update the list is empty.
  for (std::string_view ns : m.values("--namespace")) {
    auto label = checked_namespace(ns);
    if (!label) return usage.invalid(ns, "--namespace <NS>", label.error());
    create.empty_namespaces.push_back(std::move(*label));
  }
  if (const auto manifest = m.value("--manifest")) create.manifest = std::string(*manifest);
  auto jobs = parse_jobs(usage, m);
  if (!jobs) return tl::make_unexpected(std::move(jobs.error()));
  create.jobs = *jobs;
  create.verbosity = verbosity_of(m);
  // Kept in the command as well, next to the entries that already have them worked in, because the
  // manifest is not read here.
  create.defaults = defaults;
  // Holds parsed ids, so the same number written in two ways is still a repeat: a:16 and a:0x10
  // clash. Keys from a manifest are not in it.
  std::set<std::pair<std::string, std::uint32_t>> seen;
  // Standard input reads only once: a second reader would get no bytes and store an empty entry.
  std::optional<std::string> stdin_reader;
  // The manifest counts as the first reader, so an entry that also takes "-" is refused below.
  if (create.manifest == "-") stdin_reader = "'--manifest <FILE>'";
  // The loop stops at the first bad entry, so that error hides any in later ones.
  for (std::string_view text : m.args("<ENTRY>...")) {
    auto entry = parse_entry(text, defaults);
    if (!entry) return usage.invalid(text, "<ENTRY>", entry.error());
    // A FILE that ends in a near miss of a flag is a file only when there is one by that name.
    std::error_code ignored;
    // symlink_status does not follow links, so a link whose target is gone still counts as a file
    // of that name. The error_code overload keeps a failed lookup from throwing.
    if (entry->suspect_flag && !fs::exists(fs::symlink_status(entry->path, ignored))) {
      return usage.error(
          fmt::format("invalid value '{}' for '<ENTRY>': unknown flag '{}'", text,
                      *entry->suspect_flag),
          fmt::format("a similar flag exists: '{}'", *nearest_flag(*entry->suspect_flag)));
    }
    // Made before the entry is moved into the list, for use in the messages below.
    const std::string key = quillmoor::dat::key_text(entry->namespace_label, entry->file_id);
    // The reader's binary search would return either twin, so a repeat is always a mistake.
    if (!seen.emplace(entry->namespace_label, entry->file_id).second)
      return usage.error(fmt::format("entry {} is given more than once", key));
    // A second reader is refused with both named: the manifest or the earlier entry, then this
    // one.
    if (entry->path == "-") {
      if (stdin_reader) {
        return usage.error(
            fmt::format("standard input ('-') is given more than once: for {} and for entry {}",
                        *stdin_reader, key));
      }
      stdin_reader = fmt::format("entry {}", key);
    }
    create.entries.push_back(std::move(*entry));
  }
  return create;
}

tl::expected<Command, UsageError> build_create(const Usage& usage, const Matched& m) {
  // With -o the table drops the OUT.qet slot, so an output name typed as well arrives here as the
  // first entry and is recognised by its missing '='.
  const auto output = m.value("--output");
  const auto entries = m.args("<ENTRY>...");
  // No entry lacks '=': with -o, that first argument is an output name given twice.
  if (output && !entries.empty() && entries.front().find('=') == std::string_view::npos)
    return usage.error("the argument '--output <FILE>' cannot be used with '<OUT.qet>'");
  auto create = entries_to_store(usage, m);
  if (!create) return tl::make_unexpected(std::move(create.error()));
  // The dereference holds because check_against requires OUT.qet whenever --output is absent.
  create->output = std::string(output ? *output : *m.arg("<OUT.qet>"));
  // Records how the name was given, because "-" is refused on a terminal as a positional but
  // allowed with -o, as the help says.
  create->output_by_option = output.has_value();
  return std::move(*create);
}

// The archive an edit changes: a file, since the new archive takes its place.
tl::expected<std::string, UsageError> archive_to_edit(const Usage& usage, const Matched& m) {
  // Shared by add, update and delete, all of which require the argument, so it is there.
  const std::string_view archive = *m.arg("<ARCHIVE>");
  if (archive == "-") {
    return usage.invalid(archive, "<ARCHIVE>",
                         "an archive on standard input cannot be changed where it lies; "
                         "'qetpack create' writes a new one");
  }
  return std::string(archive);
}

tl::expected<Command, UsageError> build_add(const Usage& usage, const Matched& m) {
  // The archive is checked before the entries, so a "-" is reported even when an entry is wrong
  // too.
  auto archive = archive_to_edit(usage, m);
  if (!archive) return tl::make_unexpected(std::move(archive.error()));
  auto entries = entries_to_store(usage, m);
  if (!entries) return tl::make_unexpected(std::move(entries.error()));
  return AddCommand{std::move(*archive), std::move(*entries)};
}

tl::expected<Command, UsageError> build_update(const Usage& usage, const Matched& m) {
  auto archive = archive_to_edit(usage, m);
  if (!archive) return tl::make_unexpected(std::move(archive.error()));
  auto entries = entries_to_store(usage, m);
  if (!entries) return tl::make_unexpected(std::move(entries.error()));
  UpdateCommand update{std::move(*archive), std::move(*entries), {}};
  // Taken from the arguments once more because the parsed entries have the defaults worked in,
  // which no longer shows what was typed for each entry. Manifest entries have no counterpart
  // here, so typed can be shorter than the full set of entries.
  for (std::string_view text : m.args("<ENTRY>...")) update.typed.emplace_back(text);
  return update;
}

tl::expected<Command, UsageError> build_delete(const Usage& usage, const Matched& m) {
  auto archive = archive_to_edit(usage, m);
  if (!archive) return tl::make_unexpected(std::move(archive.error()));
  // The keys start empty and are filled below; the order typed is kept.
  DeleteCommand remove{std::move(*archive), {}, verbosity_of(m)};
  std::set<std::pair<std::string, std::uint32_t>> seen;
  for (std::string_view text : m.args("<KEY>...")) {
    // NS:ID, as an entry's key is written before its '='.
    const std::size_t colon = text.rfind(':');
    // The split is at the last ':', since a namespace may hold some itself: a:b:5 is id 5 in
    // namespace a:b.
    if (colon == std::string_view::npos) return usage.invalid(text, "<KEY>", "expected NS:ID");
    auto label = checked_namespace(text.substr(0, colon));
    if (!label) return usage.invalid(text, "<KEY>", label.error());
    auto id = parse_file_id(text.substr(colon + 1));
    if (!id) return usage.invalid(text, "<KEY>", id.error());
    // Uses the parsed id, so a:16 and a:0x10 are one key. The label is copied into the set here
    // because the message and the list below still need it.
    if (!seen.emplace(*label, *id).second) {
      return usage.error(
          fmt::format("key {} is given more than once", quillmoor::dat::key_text(*label, *id)));
    }
    remove.keys.emplace_back(std::move(*label), *id);
  }
  return remove;
}

tl::expected<Command, UsageError> build_list(const Usage&, const Matched& m) {
  // Nothing can fail here, as the table has already made sure of the archive.
  ListCommand list{std::string(*m.arg("<ARCHIVE>")), m.has("--json"), {}};
  for (std::string_view pattern : m.args("<PATTERN>...")) list.patterns.emplace_back(pattern);
  return list;
}

tl::expected<Command, UsageError> build_extract(const Usage& usage, const Matched& m) {
  ExtractCommand extract;
  extract.archive = std::string(*m.arg("<ARCHIVE>"));
  // Splits the command's two forms. In this one NS and ID have no slots, so every argument after
  // the archive is a pattern.
  if (m.has("--all")) {
    // The default for a missing --directory. Without --all the field keeps its initial value, as
    // only_with keeps the option from being given there.
    extract.directory = std::string(m.value("--directory").value_or("."));
    auto jobs = parse_jobs(usage, m);
    if (!jobs) return tl::make_unexpected(std::move(jobs.error()));
    extract.jobs = *jobs;
    extract.verbosity = verbosity_of(m);
    for (std::string_view pattern : m.args("<PATTERN>...")) extract.patterns.emplace_back(pattern);
    return extract;
  }
  // Patterns choose among the entries --all writes; one key takes none.
  if (const auto extra = m.arg("<PATTERN>...")) return usage.unexpected(*extra);
  // Without --all the pair is required, so both are there. Words after it land in the PATTERN
  // slot, which was refused just above.
  auto key = parse_key(usage, *m.arg("<NS>"), *m.arg("<ID>"));
  if (!key) return tl::make_unexpected(std::move(key.error()));
  extract.namespace_label = std::move(key->first);
  extract.file_id = key->second;
  // Set only when -o was given, so that the run can tell plain standard output from an explicit
  // "-", which the help treats differently on a terminal.
  if (const auto output = m.value("--output")) extract.output = std::string(*output);
  return extract;
}

tl::expected<Command, UsageError> build_encode_table(const Usage& usage, const Matched& m) {
  const auto output_option = m.value("--output");
  // Without -o the last argument is the output: the "..." slot before it leaves exactly one word
  // for OUT.bin.
  const std::string_view output = output_option ? *output_option : *m.arg("<OUT.bin>");
  // Only a positional name can be a source that lost its output name.
  if (!output_option && output.ends_with(".tsv")) {
    // encode-table a.tsv b.tsv would otherwise take b.tsv as the output and overwrite a source.
    // With -o the name was stated outright, so any ending is accepted.
    return usage.error(
        fmt::format("refusing to write the table to '{}': it looks like a source", output));
  }
  const auto sources = m.args("<IN.tsv>...");
  if (std::count(sources.begin(), sources.end(), "-") > 1)  // the second would read as empty
    return usage.error("standard input ('-') is given more than once for '<IN.tsv>...'");
  // The sources keep the order typed, since a later file's line replaces an earlier one's.
  EncodeTableCommand encode;
  for (std::string_view source : sources) encode.inputs.emplace_back(source);
  encode.output = std::string(output);
  encode.output_by_option = output_option.has_value();
  return encode;
}

tl::expected<Command, UsageError> build_decode_table(const Usage&, const Matched& m) {
  // The output starts as nullopt, meaning standard output, and is replaced only when -o is given.
  DecodeTableCommand decode{std::string(*m.arg("<SOURCE>")), std::nullopt, m.has("--json")};
  if (const auto output = m.value("--output")) decode.output = std::string(*output);
  return decode;
}

tl::expected<Command, UsageError> build_check(const Usage&, const Matched& m) {
  // Paths are taken as typed, repeated ones included.
  CheckCommand check;
  for (std::string_view path : m.args("<PATH>...")) check.paths.emplace_back(path);
  check.json = m.has("--json");
  check.verbosity = verbosity_of(m);
  return check;
}

tl::expected<Command, UsageError> build_which(const Usage& usage, const Matched& m) {
  // The command starts out with the chat pose table's key, so a run without NS and ID needs no
  // further step.
  const auto& table = quillmoor::content::kChatPoseTableKey;
  WhichCommand which{std::string(*m.arg("<PATH>")), std::string(table.namespace_label),
                     table.file_id, m.has("--json")};
  // Asking for NS alone is enough: the two form one group, and check_against refuses a line with
  // only the first of them.
  if (const auto ns = m.arg("<NS>")) {
    auto key = parse_key(usage, *ns, *m.arg("<ID>"));
    if (!key) return tl::make_unexpected(std::move(key.error()));
    which.namespace_label = std::move(key->first);
    which.file_id = key->second;
  }
  return which;
}

tl::expected<Command, UsageError> build_diff(const Usage&, const Matched& m) {
  // Side A is what the differences are counted from: '-' marks what only A has, '+' what only B
  // has.
  return DiffCommand{std::string(*m.arg("<A>")), std::string(*m.arg("<B>")), m.has("--json")};
}

tl::expected<Command, UsageError> build_mount(const Usage&, const Matched& m) {
  // The archive name starts as nullopt, which stands for the whole mount as mimecat resolves it.
  MountCommand mount{std::string(*m.arg("<CONTENT>")), std::string(*m.arg("<MOUNTPOINT>")),
                     std::nullopt, m.has("--foreground")};
  if (const auto archive = m.value("--archive")) mount.archive = std::string(*archive);
  return mount;
}

tl::expected<Command, UsageError> build_help(const Usage& usage, const Matched& m) {
  const auto command = m.arg("[COMMAND]");
  // qetpack help alone gives the same screen as qetpack --help.
  if (!command) return HelpCommand{std::string(main_help())};
  const std::string_view help = help_of(*command);
  // help_of answers an unknown name with an empty text, while a known command's screen never is
  // empty, as it always has its usage and option lines. The error shows help's own usage line, not
  // the main one.
  if (help.empty()) return unrecognized_command(*command, usage.line());
  return HelpCommand{std::string(help)};
}

// How create, add and update store entries, then `more` (-v, which each words its own way) and
// -q; only create lists namespaces that no entry uses.
std::vector<OptionSpec> storing_options(bool namespaces, std::initializer_list<OptionSpec> more) {
  // Built anew for each of the three commands. The order here is the order on the help screen and
  // also the order in which check_against tests the rules.
  std::vector<OptionSpec> options = {
      option("--compress").repeatable().described("Store every entry as a Zstandard frame"),
      option("--level", "<N>")
          .described("Compression level from 1 to 22 (implies --compress) [default: 3]"),
      option("--fallback").repeatable().described("Mark every entry as a fallback entry"),
  };
  // add and update leave it out altogether, so there --namespace is an unexpected argument.
  if (namespaces) {
    options.push_back(option("--namespace", "<NS>")
                          .repeatable()
                          .described("Also list NS when no entry uses it (may be repeated)"));
  }
  options.push_back(option("--manifest", "<FILE>")
                        .described("Also store the entries a manifest lists (see extract --all); "
                                   "its\nFILE paths are relative to its own folder and may not "
                                   "leave it"));
  options.push_back(option("--jobs", "<N>", 'j')
                        .described("Compress on N threads [default: the cores this process may "
                                   "use]"));
  // Goes in before --quiet so that the help lists -v first. Each caller passes its --verbose here,
  // the option that --quiet's conflict names.
  options.insert(options.end(), more);
  options.push_back(
      option("--quiet", {}, 'q').conflicts_with("--verbose").described("Draw no progress line"));
  return options;
}

// One line per option, so that a new option is one more line.
const std::vector<CommandSpec>& commands() {
  // Made once, on first use, and never changed, so pointers and views into it stay valid for the
  // whole run. A row follows CommandSpec's field order; a row that ends in {}, {}, 26 sets
  // after_options, listed and option_column. A new command needs a row here and a builder.
  static const std::vector<CommandSpec> specs = {
      {"create",
       "Write an archive holding the given files",
       "qetpack create [OPTIONS] <OUT.qet> <ENTRY>...",
       kCreateHelp,
       storing_options(
           true,
           {
               option("--output", "<FILE>", 'o')
                   .described("Write the archive to FILE, given in place of <OUT.qet>; - "
                              "writes it to\nstandard output even when that is a "
                              "terminal"),
               option("--verbose", {}, 'v')
                   .described("List each entry stored, as NS:ID=FILE, on standard "
                              "error once the\narchive is whole"),
           }),
       {positional({"<OUT.qet>"}).absent_with("--output"),
        positional({"<ENTRY>..."}).optional_with("--manifest")},
       build_create,
       {},
       {},
       26},
      {"add",
       "Store more files in an archive that is there",
       "qetpack add [OPTIONS] <ARCHIVE> <ENTRY>...",
       kAddHelp,
       storing_options(false, {option("--verbose", {}, 'v')
                                   .described("Once the archive is in place, print each entry "
                                              "added on standard\noutput, as added NS:ID=FILE")}),
       {positional({"<ARCHIVE>"}), positional({"<ENTRY>..."}).optional_with("--manifest")},
       build_add,
       {},
       {},
       26},
      {"update",
       "Replace entries of an archive with files",
       "qetpack update [OPTIONS] <ARCHIVE> <ENTRY>...",
       kUpdateHelp,
       storing_options(false, {option("--verbose", {}, 'v')
                                   .described("Once the archive is in place, print each entry "
                                              "replaced on standard\noutput, as replaced "
                                              "NS:ID=FILE")}),
       {positional({"<ARCHIVE>"}), positional({"<ENTRY>..."}).optional_with("--manifest")},
       build_update,
       {},
       {},
       26},
      {"delete",
       "Remove entries from an archive",
       "qetpack delete [OPTIONS] <ARCHIVE> <KEY>...",
       kDeleteHelp,
       {
           option("--verbose", {}, 'v')
               .described("Once the archive is in place, print each key removed on standard\n"
                          "output, as deleted NS:ID"),
           option("--quiet", {}, 'q')
               .conflicts_with("--verbose")
               .described("Draw no progress line"),
       },
       {positional({"<ARCHIVE>"}), positional({"<KEY>..."})},
       build_delete},
      {"list",
       "Print the namespaces and every index record of an archive",
       "qetpack list [OPTIONS] <ARCHIVE> [<PATTERN>...]",
       kListHelp,
       {
           option("--json").described(
               "Print one JSON document instead: {\"namespaces\": [...], \"entries\": [...]}, each\n"
               "entry an object with namespace, file_id, offset, size, stored, compressed,\n"
               "fallback, flags (the whole byte), type_id and storage_id"),
       },
       {positional({"<ARCHIVE>"}), positional({"<PATTERN>..."}).optional()},
       build_list},
      {"extract",
       "Write one entry's bytes, or every entry into a folder",
       "qetpack extract [OPTIONS] <ARCHIVE> [<NS> <ID> | <PATTERN>...]",
       kExtractHelp,
       {
           option("--output", "<FILE>", 'o')
               .conflicts_with("--all")
               .described("Write the entry to FILE (- for standard output)"),
           option("--all").described(
               "Write every entry as DIR/NAMESPACE/ID (ID as 0x0E000007) and a\n"
               "manifest DIR/.manifest.tsv, which create --manifest reads back into an\n"
               "equivalent archive: the same entries, flags and compression"),
           option("--directory", "<DIR>", 'C')
               .only_with("--all")
               .described("The folder for --all, made when missing [default: the current folder]"),
           option("--jobs", "<N>", 'j')
               .only_with("--all")
               .described("--all: write on N threads [default: the cores this process may use]"),
           option("--verbose", {}, 'v')
               .only_with("--all")
               .described("--all: print each file written on standard output, instead of the\n"
                          "progress line"),
           option("--quiet", {}, 'q')
               .only_with("--all")
               .conflicts_with("--verbose")
               .described("--all: draw no progress line"),
       },
       {positional({"<ARCHIVE>"}), positional({"<NS>", "<ID>"}).absent_with("--all"),
        positional({"<PATTERN>..."}).optional()},
       build_extract,
       kExtractAfter},
      {"encode-table",
       "Encode a chat pose table from text sources",
       "qetpack encode-table [OPTIONS] <IN.tsv>... <OUT.bin>",
       kEncodeTableHelp,
       {
           option("--output", "<FILE>", 'o')
               .described("Write the table to FILE, given in place of <OUT.bin>; - writes it to\n"
                          "standard output even when that is a terminal"),
       },
       {positional({"<IN.tsv>..."}), positional({"<OUT.bin>"}).absent_with("--output")},
       build_encode_table},
      {"decode-table",
       "Print a chat pose table as the text that encode-table reads",
       "qetpack decode-table [OPTIONS] <SOURCE>",
       kDecodeTableHelp,
       {
           option("--output", "<FILE>", 'o')
               .described("Write the text to FILE instead of standard output"),
           option("--json").described("Print one JSON document instead of the text"),
       },
       {positional({"<SOURCE>"})},
       build_decode_table},
      {"check",
       "Verify archives as mimecat would mount them, and every entry in them",
       "qetpack check [OPTIONS] <PATH>...",
       kCheckHelp,
       {
           option("--json").described(
               "Print one JSON document instead: {\"problems\": [...], \"warnings\": [...], \"archives\",\n"
               "\"entries\", \"archives_with_problems\"}, a problem an object with path and message, a\n"
               "warning one with path, token, pose and did_you_mean when a pose is close, or with\n"
               "path, archive, hides, hidden_tokens, tokens, hidden_poses, poses and message for\n"
               "a table that hides rows"),
           option("--verbose", {}, 'v')
               .conflicts_with("--json")
               .described("Also print a line for each record that has no problem"),
           option("--quiet", {}, 'q')
               .conflicts_with("--verbose")
               .described("Print only the problems: no warnings, no summary (the exit status\n"
                          "tells); a --json document is unchanged"),
       },
       {positional({"<PATH>..."})},
       build_check},
      {"which",
       "Show the mount order and which archive supplies an entry",
       "qetpack which [OPTIONS] <PATH> [<NS> <ID>]",
       kWhichHelp,
       {
           option("--json").described(
               "Print one JSON document instead: {\"namespace\", \"file_id\", \"archives\": [...],\n"
               "\"winner\", \"skipped\": [...], \"warnings\": [...]}, an archive an object with path,\n"
               "answer, and size or reason; the winner one with path and answer, or null; a\n"
               "warning one with archive, hides, hidden_tokens, tokens, hidden_poses, poses and\n"
               "message"),
       },
       {positional({"<PATH>"}), positional({"<NS>", "<ID>"}).optional()},
       build_which},
      {"diff",
       "Compare the soul-emote catalogs of two content paths",
       "qetpack diff [OPTIONS] <A> <B>",
       kDiffHelp,
       {
           option("--json").described(
               "Print one JSON document instead: {\"equal\", \"tokens\": [...], \"poses\": [...]}, a token\n"
               "an object with token, a and b (its pose on each side, null where it is absent), a\n"
               "pose one with pose, a and b (objects with my_emote and other_emote, or null)"),
       },
       {positional({"<A>"}), positional({"<B>"})},
       build_diff},
      {"mount",
       "Show the content as mimecat resolves it as a read-only folder (FUSE)",
       "qetpack mount [OPTIONS] <CONTENT> <MOUNTPOINT>",
       kMountHelp,
       {
           option("--archive", "<NAME>")
               .described("Show only this archive's entries (its file name, or its path as\n"
                          "'which' lists it), every record of a repeated key as extract --all\n"
                          "numbers them (0x00000001.2): what a patch holds, whether it wins"),
           option("--foreground", "", 'f')
               .described("Serve in the foreground instead of going to the background once\n"
                          "mounted (the background keeps the log only on a terminal or a file)"),
       },
       {positional({"<CONTENT>"}), positional({"<MOUNTPOINT>"})},
       build_mount},
      {"help",
       "Print the help of qetpack or of one command",
       "qetpack help [COMMAND]",
       kHelpHelp,
       {},
       {positional({"[COMMAND]"}).optional()},
       build_help,
       {},
       "Print this help, or the help of one command"},
  };
  return specs;
}

// Returns null for an unknown name and leaves the error to the caller, as a request for help has
// to work even then.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : commands()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// The usage line is passed in because two places end here: an unknown first word, with the main
// line, and qetpack help with an unknown name.
tl::unexpected<UsageError> unrecognized_command(std::string_view name, std::string_view usage) {
  std::vector<std::string_view> names;
  for (const CommandSpec& spec : commands()) names.push_back(spec.name);
  // The candidates come from the command table, so a new command is suggested without a change
  // here.
  const auto near = quillmoor::content::nearest_name(name, names);
  return Usage(usage).error(
      fmt::format("unrecognized command '{}'", name),
      near ? std::optional(fmt::format("a similar subcommand exists: '{}'", *near)) : std::nullopt);
}

std::string command_list() {
  std::string out;
  const auto& specs = commands();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // The separator goes before each name but the first, and the last one gets " or ": create, add
    // and update alone would give "create, add or update".
    if (i != 0) out += i + 1 == specs.size() ? " or " : ", ";
    out += specs[i].name;
  }
  return out;
}

// The screen is built on the first call and kept in a static string, so the returned view stays
// valid.
std::string_view main_help() {
  static const std::string screen = [] {
    std::string out(kMainHelpHead);
    std::size_t width = 0;
    // The longest name sets the width of the name column, so a longer command name moves all the
    // summaries to the right.
    for (const CommandSpec& spec : commands()) width = std::max(width, spec.name.size());
    for (const CommandSpec& spec : commands()) {
      fmt::format_to(std::back_inserter(out), "  {:<{}}  {}\n", spec.name, width,
                     spec.listed.empty() ? spec.summary : spec.listed);
    }
    return out.append(kMainHelpTail);
  }();
  return screen;
}

std::string_view help_of(std::string_view command) {
  // The first call builds the screens of all commands. The map is static, so the views handed out
  // stay valid, and its keys view names in the command table.
  static const std::map<std::string_view, std::string> screens = [] {
    std::map<std::string_view, std::string> out;
    for (const CommandSpec& spec : commands()) out.emplace(spec.name, spec.help_screen());
    return out;
  }();
  const auto it = screens.find(command);
  // An empty view is the sign for an unknown command, which build_help tests.
  return it == screens.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

// Lists what the table holds, in its order, so --help and --version do not appear. The last member
// tells whether the option takes a value.
std::vector<DocumentedOption> option_table() {
  std::vector<DocumentedOption> out;
  for (const CommandSpec& spec : commands()) {
    for (const OptionSpec& o : spec.options)
      out.push_back({spec.name, o.name, o.short_name, !o.value.empty()});
  }
  return out;
}

// In table order, which is also that of the main help.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  for (const CommandSpec& spec : commands()) out.push_back(spec.name);
  return out;
}

// The order of the checks decides which mistake is reported: version, help, no command, unknown
// command, then the words, the table's rules and last the values in the builder. The result holds
// its own strings, but args must stay valid during the call.
tl::expected<Command, UsageError> parse_command_line(std::span<const std::string_view> args) {
  // Help and version win over every other mistake on the line, as long as they come before "--".
  const auto options_end = std::find(args.begin(), args.end(), std::string_view("--"));
  // Compares whole words wherever they stand, so a value counts too: list a.qet -o -h shows the
  // help. After "--" the words are not looked at, which lets a file be called -h.
  const auto asks = [&](std::string_view a, std::string_view b) {
    return std::any_of(args.begin(), options_end,
                       [&](std::string_view arg) { return arg == a || arg == b; });
  };
  // The first word must be the command; options do not come before it. It is looked up early so
  // that the help request below can choose its screen.
  const CommandSpec* spec = args.empty() ? nullptr : find_command(args[0]);
  // Tested before help, so a line with both prints the version.
  if (asks("-V", "--version")) return VersionCommand{};
  if (asks("-h", "--help"))
    return HelpCommand{std::string(spec != nullptr ? help_of(spec->name) : main_help())};
  if (args.empty())
    return Usage(kMainUsage).error(fmt::format("a command is required: {}", command_list()));
  // This is also where a line that starts with an option ends up: qetpack --json reports --json as
  // an unknown command.
  if (spec == nullptr) return unrecognized_command(args[0], kMainUsage);
  const Usage usage(spec->usage);
  // The command's own name is cut off, so the positionals start with the first argument after it.
  auto matched = match(usage, spec->options, args.subspan(1));
  if (!matched) return tl::make_unexpected(std::move(matched.error()));
  if (auto checked = check_against(*spec, usage, *matched); !checked)
    return tl::make_unexpected(std::move(checked.error()));
  // matched is a local that the builder only reads; the command it returns must not keep views
  // into it.
  return spec->build(usage, *matched);
}

}  // namespace qetpack
