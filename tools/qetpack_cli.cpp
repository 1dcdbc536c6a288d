// Parses qetpack's command line into one Command, or the usage error to report. Every command is
// described once, by its options and help screen; one matcher serves them all.
#include "qetpack_cli.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "quillmoor_dat/resource_namespace.h"

namespace qetpack {
namespace {

// Printed by a bare `qetpack help` and by --help when the first argument is no known command. It
// is a raw literal, so line breaks and indentation appear exactly as typed, and a closing
// parenthesis directly followed by a double quote would end it early. The command names here are
// written by hand, while `command_list` takes them from the table in `commands()`, so a new
// command has to be entered in both.
constexpr std::string_view kMainHelp =
    R"(Pack, inspect and take apart QET archives; turn chat pose tables into text and back

Usage: qetpack <COMMAND> [ARGS]...

Commands:
  create        Write an archive holding the given files
  list          Print the namespaces and every index record of an archive
  extract       Write one entry's bytes, or every entry into a folder
  encode-table  Encode a chat pose table from text sources
  decode-table  Print a chat pose table as the text that encode-table reads
  check         Verify archives as mimecat would mount them, and every entry in them
  which         Show the mount order and which archive supplies an entry
  diff          Compare the soul-emote catalogs of two content paths
  help          Print this help, or the help of one command

A file may be given as - for standard input or output. An archive may be named without its .qet
extension, as with mimecat. 'qetpack help <COMMAND>' or 'qetpack <COMMAND> --help' shows the
arguments and options of a command.

Options:
  -h, --help     Print help
  -V, --version  Print version
)";

// The options named here are matched from the separate list in `commands()`, and the level range
// is checked against kMinLevel and kMaxLevel. Nothing ties the text to either, so a change there
// has to be repeated here.
constexpr std::string_view kCreateHelp = R"(Write an archive holding the given files

Usage: qetpack create [OPTIONS] <OUT.qet> <ENTRY>...

Arguments:
  <OUT.qet>  The archive to write, or - for standard output. An archive already there is
             replaced only once the new one is complete, so a failure leaves it as it was.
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
  An entry is at most 4294967295 bytes, stored or decompressed.

Options:
      --compress          Store every entry as a Zstandard frame
      --level <N>         Compression level from 1 to 22 (implies --compress) [default: 3]
      --fallback          Mark every entry as a fallback entry
      --namespace <NS>    Also list NS when no entry uses it (may be repeated)
      --manifest <FILE>   Also store the entries a manifest lists (see extract --all); its
                          FILE paths are relative to its own folder and may not leave it
  -j, --jobs <N>          Compress on N threads [default: the cores this process may use]
  -h, --help              Print help
)";

// Reached through the help field of the "list" row in `commands()`, as the other command screens
// are through theirs.
constexpr std::string_view kListHelp = R"(Print the namespaces and every index record of an archive

Usage: qetpack list [OPTIONS] <ARCHIVE>

Arguments:
  <ARCHIVE>  The archive to list, or - for standard input

Rows are printed as the index is read, in index order. FLAGS names zstd and fallback, and shows
any other bit that is set in hexadecimal.

Options:
      --json  Print one JSON document instead: {"namespaces": [...], "entries": [...]}, each
              entry an object with namespace, file_id, offset, size, stored, compressed,
              fallback, flags (the whole byte), type_id and storage_id
  -h, --help  Print help
)";

// The raw literal keeps the backslashes, so \t and \n appear on screen as two characters each,
// which is what the manifest description needs.
constexpr std::string_view kExtractHelp = R"(Write one entry's bytes, or every entry into a folder

Usage: qetpack extract [OPTIONS] <ARCHIVE> [<NS> <ID>]

Arguments:
  <ARCHIVE>  The archive to read, or - for standard input
  <NS> <ID>  The entry to write, to standard output unless -o says otherwise; bytes are not
             written to a terminal unless -o - asks for it

Options:
  -o, --output <FILE>    Write the entry to FILE (- for standard output)
      --all              Write every entry as DIR/NAMESPACE/ID (ID as 0x0E000007) and a
                         manifest DIR/.manifest.tsv, which create --manifest reads back into an
                         equivalent archive: the same entries, flags and compression
  -C, --directory <DIR>  The folder for --all; made when missing
  -j, --jobs <N>         --all: write on N threads [default: the cores this process may use]
  -h, --help             Print help

The manifest is UTF-8 text, one line per entry: NAMESPACE<TAB>ID<TAB>FLAGS<TAB>FILE, FLAGS as
in create's entries (- for none) and FILE relative to the manifest's folder; a line with only
NAMESPACE names a namespace without entries. Lines starting with '#' are comments; in fields,
\t \n \r \\ and \# stand for a tab, a line feed, a carriage return, a backslash and '#'. In
the folder names of a namespace's parts, '%' is written %25, a leading '.' %2E, the '0' of a
leading "0x" %30 and an empty part %, so that no entry lands outside DIR, in a hidden folder or
on another entry's file; a repeated key's file gets .2, .3 and so on. No symbolic link inside
DIR is followed.
)";

// Raw for the same reason as the extract screen: the escapes it explains must reach the reader
// undecoded. The .tsv rule for the output is enforced in `build_encode_table`.
constexpr std::string_view kEncodeTableHelp = R"(Encode a chat pose table from text sources

Usage: qetpack encode-table <IN.tsv>... <OUT.bin>

Arguments:
  <IN.tsv>   Table sources, in layering order; - reads one from standard input
  <OUT.bin>  The table to write, or - for standard output. It may not end in .tsv, which
             guards a source against a forgotten output name, nor be one of the sources under
             another name.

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

Options:
  -h, --help  Print help
)";

constexpr std::string_view kDecodeTableHelp =
    R"(Print a chat pose table as the text that encode-table reads

Usage: qetpack decode-table [OPTIONS] <SOURCE>

Arguments:
  <SOURCE>  A table file, an archive or a content folder. A folder or an archive gives the table
            that mimecat reads from it (eor/portal 0x0E000007, in precedence order, a regular
            entry before a fallback one). A file named *.qet or starting with the QET magic is an
            archive, any other file a table; a path that names nothing is tried with the
            extension .qet, as mimecat does. - reads a table or an archive from standard input.

Options:
  -o, --output <FILE>  Write the text to FILE instead of standard output
      --json           Print one JSON document instead of the text
  -h, --help           Print help
)";

constexpr std::string_view kCheckHelp =
    R"(Verify archives as mimecat would mount them, and every entry in them

Usage: qetpack check [OPTIONS] <PATH>...

Arguments:
  <PATH>  A content folder, an archive, or - for an archive on standard input

Reports each archive that mimecat would skip, with mimecat's reason; index records outside their
namespace's run, out of file id order or repeated; entries whose bytes lie outside the file, do
not decompress or decompress to another size; and a chat pose table that does not decode. Prints
one line per problem, then a summary, and exits with 1 when there was any problem. Tokens whose
pose the table mimecat reads lacks are warnings (the first 20 of each table, then their count),
which leave the status at 0. On a terminal, a run that takes a while shows its progress on
standard error.

Options:
      --json  Print one JSON document instead: {"problems": [...], "warnings": [...], "archives",
              "entries", "archives_with_problems"}, a problem an object with path and message, a
              warning one with path, token, pose and did_you_mean when a pose is close
  -h, --help  Print help
)";

// The default key given here is written out a second time in `build_which`; the two have to change
// together.
constexpr std::string_view kWhichHelp = R"(Show the mount order and which archive supplies an entry

Usage: qetpack which [OPTIONS] <PATH> [<NS> <ID>]

Arguments:
  <PATH>     A content folder or an archive, mounted as mimecat mounts it
  <NS> <ID>  The entry's key [default: eor/portal 0x0E000007, the chat pose table]

Lists the mounted archives in mimecat's precedence order, each with its answer for the key:
regular, fallback, absent or unreadable (mimecat takes an unreadable index as absent), then the
winner: the first regular entry, else the first fallback one. Archives that mimecat skips follow
with the reason. Exits with 1 when no archive supplies the key.

Options:
      --json  Print one JSON document instead: {"namespace", "file_id", "archives": [...],
              "winner", "skipped": [...]}, an archive an object with path, answer, and size or
              reason; the winner one with path and answer, or null
  -h, --help  Print help
)";

constexpr std::string_view kDiffHelp = R"(Compare the soul-emote catalogs of two content paths

Usage: qetpack diff [OPTIONS] <A> <B>

Arguments:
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

Options:
      --json  Print one JSON document instead: {"equal", "tokens": [...], "poses": [...]}, a token
              an object with token, a and b (its pose on each side, null where it is absent), a
              pose one with pose, a and b (objects with my_emote and other_emote, or null)
  -h, --help  Print help
)";

// Shown by `qetpack help --help` and by `qetpack help help`, since "help" is a row of the command
// table like any other.
constexpr std::string_view kHelpHelp = R"(Print the help of qetpack or of one command

Usage: qetpack help [COMMAND]

Options:
  -h, --help  Print help
)";

// The usage line for errors found before a command is known; afterwards the command's own line is
// used.
constexpr std::string_view kMainUsage = "qetpack <COMMAND> [ARGS]...";
// Both bounds are inclusive, and `parse_level` puts them into its message, so the check and the
// wording cannot drift apart.
constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 22;

// One option as the matcher sees it. The rows in `commands()` fill these fields by position, so
// their order here matters.
struct OptionSpec {
  // Also the key under which `match` files the values, whichever form the user typed: -j 4 and
  // --jobs=4 both end up under "--jobs".
  std::string_view name;   // long form, "--level"
  char short_name;         // 0 when there is none
  // Decides how the option is parsed: empty means that a value is refused, anything else that one
  // is required.
  std::string_view value;  // "<N>"; empty for a flag
  // Allows the option to be given again. For a flag such as --compress the repeat changes nothing;
  // for --namespace every value is kept.
  bool repeatable;

  // How messages show the option: its long form, a space and its value name.
  std::string shown() const {
    // For example "--level <N>" for an option with a value, and just "--json" for a flag.
    return value.empty() ? std::string(name) : fmt::format("{} {}", name, value);
  }
};

// The arguments of one command, sorted into options and positionals.
struct Matched {
  // A key exists only for an option that was given, and in a finished match its list holds at
  // least one element.
  std::map<std::string_view, std::vector<std::string_view>>
      options;  // by long name; a flag holds ""
  // Kept in the order typed, with the options taken out: `--level 4 out.qet a:1=x` leaves out.qet
  // and a:1=x. The builders give each one its meaning by its index.
  std::vector<std::string_view> positionals;

  bool has(std::string_view name) const { return options.contains(name); }
  // The first value, meant for options that cannot repeat. `front` needs no check, because `match`
  // either adds an element to the list or fails as a whole.
  std::optional<std::string_view> value(std::string_view name) const {
    const auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second.front();
  }
  // Gives an empty list for an option that was not given, so callers can loop over the result
  // without asking `has` first.
  std::vector<std::string_view> values(std::string_view name) const {
    const auto it = options.find(name);
    return it == options.end() ? std::vector<std::string_view>{} : it->second;
  }
};

// A command's usage errors: each names the command's usage line.
class Usage {
 public:
  // Holds only a view, so the line must outlive this object. The lines passed in come from the
  // static command table.
  explicit Usage(std::string_view line) : line_(line) {}

  // Copies the usage line into the error, which therefore owns all its text and can outlive this
  // object.
  tl::unexpected<UsageError> error(std::string message) const {
    return tl::make_unexpected(UsageError{std::move(message), std::string(line_)});
  }
  // Lists one name per indented line. Builders pass the tail of their name list, so a user who
  // gave only the archive to `extract` sees <NS> and <ID>.
  tl::unexpected<UsageError> missing(std::span<const std::string_view> names) const {
    std::string message = "the following required arguments were not provided:";
    for (std::string_view name : names) message += fmt::format("\n  {}", name);
    return error(std::move(message));
  }
  tl::unexpected<UsageError> unexpected(std::string_view arg) const {
    return error(fmt::format("unexpected argument '{}' found", arg));
  }
  // Takes the value as typed, the argument as the help names it and the reason from the parser,
  // for example: invalid value '0' for '--jobs <N>': expected a number of threads from 1 to 256.
  tl::unexpected<UsageError> invalid(std::string_view value, std::string_view argument,
                                     std::string_view why) const {
    return error(fmt::format("invalid value '{}' for '{}': {}", value, argument, why));
  }

 private:
  std::string_view line_;
};

// A lone "-" is not an option, so it can stand for standard input or output as a positional or as
// a value. Everything longer that starts with a dash counts as one, negative numbers included.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// Sorts the arguments after the command name in one pass from left to right, by the command's
// option list alone. It checks the form only: whether an option is known, may repeat and has its
// value. What values mean and how many positionals are needed is left to the builder. The result
// holds views into `args` and into the option names, so both must outlive it.
tl::expected<Matched, UsageError> match(const Usage& usage, std::span<const OptionSpec> options,
                                        std::span<const std::string_view> args) {
  Matched matched;
  // Set by the first "--". From then on every argument is positional, which lets a file name start
  // with a dash; a second "--" is then a positional as well.
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_ended || !looks_like_option(arg)) {
      matched.positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // A value comes attached ("--level=4", "-Cdir") or as the next argument.
    const OptionSpec* option = nullptr;
    // Empty optional means that no value was attached, while an attached empty text, as in
    // "--level=", is kept apart from it and refused further down.
    std::optional<std::string_view> attached;
    if (arg.starts_with("--")) {
      // Only the first '=' splits, so a value may contain more of them. Without one, `eq` is npos
      // and the name is the whole argument. "--level=4" gives the name "--level" and the value
      // "4".
      const std::size_t eq = arg.find('=');
      const std::string_view name = arg.substr(0, eq);
      if (eq != std::string_view::npos) attached = arg.substr(eq + 1);
      for (const OptionSpec& o : options) {
        // The full name must match; abbreviations such as "--comp" are unknown options.
        if (o.name == name) option = &o;
      }
    } else {
      for (const OptionSpec& o : options) {
        // arg[1] exists because `looks_like_option` asks for at least two characters. The test
        // against 0 skips options without a short form.
        if (o.short_name != 0 && o.short_name == arg[1]) option = &o;
      }
      // Whatever follows the letter is the value, so "-j4" gives "4". No '=' is removed here:
      // "-j=4" gives "=4", which the number parser then refuses.
      if (option != nullptr && arg.size() > 2) {
        if (option->value.empty())
          option = nullptr;  // flags do not bundle
        else
          attached = arg.substr(2);
      }
    }
    if (option == nullptr) return usage.unexpected(arg);
    // The lookup creates the list when it is missing, so the test below sees an empty list on
    // first use and a filled one on a repeat. An error further down drops the whole Matched, so a
    // list left empty never reaches a builder.
    std::vector<std::string_view>& seen = matched.options[option->name];
    if (!seen.empty() && !option->repeatable) {
      return usage.error(
          fmt::format("the argument '{}' cannot be used multiple times", option->shown()));
    }
    if (option->value.empty()) {
      // A flag takes no value, not even an empty one: "--json=yes" and "--json=" both end here.
      if (attached) {
        return usage.error(
            fmt::format("unexpected value '{}' for '{}' found; no more were expected", *attached,
                        option->shown()));
      }
      // The empty text only marks that the flag was present, so that `has` and the repeat check
      // work for flags as for other options.
      seen.emplace_back();
      continue;
    }
    // Takes the next argument only when it does not look like an option, so `--level --fallback`
    // reports a missing value instead of swallowing the flag. Advancing `i` keeps the value from
    // being read again as a positional. A value that starts with a dash has to be attached, as in
    // "--output=-x".
    if (!attached && i + 1 < args.size() && !looks_like_option(args[i + 1])) attached = args[++i];
    if (!attached || attached->empty()) {
      return usage.error(
          fmt::format("a value is required for '{}' but none was supplied", option->shown()));
    }
    seen.push_back(*attached);
  }
  return matched;
}

// The end pointer must reach the end of the text, so "3x" fails although it starts with a number.
// Empty text and overflow come back in `ec`, and a negative number falls to the lower bound.
tl::expected<int, std::string> parse_level(std::string_view text) {
  int level = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), level);
  if (ec != std::errc() || end != text.data() + text.size() || level < kMinLevel ||
      level > kMaxLevel) {
    return tl::make_unexpected(
        fmt::format("expected a compression level from {} to {}", kMinLevel, kMaxLevel));
  }
  return level;
}

// A number of at most `max`, in the forms of a file id.
tl::expected<std::uint32_t, std::string> parse_number(std::string_view text, std::uint32_t max) {
  // Accepts decimal or 0x hexadecimal, so with a `max` of 255 both "250" and "0xFA" give 250. The
  // file id parser's own message is dropped, since the text below states the range that applies
  // here.
  auto n = parse_file_id(text);
  if (!n || *n > max)
    return tl::make_unexpected(fmt::format("expected a number from 0 to {}", max));
  return *n;
}

// Builds a ResourceNamespace only to learn whether the label is acceptable and, if not, why. The
// caller gets the text itself back, as an owned copy.
tl::expected<std::string, std::string> checked_namespace(std::string_view label) {
  auto ns = quillmoor::dat::ResourceNamespace::create(label);
  if (!ns) return tl::make_unexpected(ns.error().message());
  return std::string(label);
}

// Splits one NS:ID=FILE[,FLAG]... argument. `defaults` is a copy of the command-wide options, so
// flags applied to it stay with this entry. "eor/portal:0x0E000007=emotes.bin,zstd,fallback" gives
// the label eor/portal, the id 0x0E000007, the path emotes.bin and two flags laid over the
// defaults.
tl::expected<EntryArg, std::string> parse_entry(std::string_view text,
                                                quillmoor::dat::QetEntryOptions defaults) {
  // The first '=' ends the key. Flags such as "level=5" bring further ones, so searching from the
  // end would split in the wrong place.
  const std::size_t eq = text.find('=');
  // The colon is searched backwards and only before the '='. Thus "a:b:1=c:d" has the namespace
  // "a:b", the id 1 and the file "c:d". Without an '=' the result is npos, so the one check below
  // covers both missing marks.
  const std::size_t colon = eq == std::string_view::npos ? eq : text.substr(0, eq).rfind(':');
  if (colon == std::string_view::npos)
    return tl::make_unexpected(std::string("expected NS:ID=FILE"));

  auto label = checked_namespace(text.substr(0, colon));
  if (!label) return tl::make_unexpected(std::move(label.error()));
  // The text strictly between the colon and the '='. It may be empty, as in "a:=f", and
  // `parse_file_id` then refuses it.
  auto id = parse_file_id(text.substr(colon + 1, eq - colon - 1));
  if (!id) return tl::make_unexpected(std::move(id.error()));

  // Flags are peeled off the end, so a FILE may itself hold commas as long as it does not end
  // in ",zstd" and the like; they then apply in the order written.
  std::string_view file = text.substr(eq + 1);
  // Views into `text`, kept in the order written although they are found from the last to the
  // first.
  std::vector<std::string_view> flags;
  // Takes the trial application while the words are still being found. Applying them to `defaults`
  // at once would run them backwards and let the first word win over the last.
  quillmoor::dat::QetEntryOptions probe;
  for (std::size_t comma = file.rfind(','); comma != std::string_view::npos;
       comma = file.rfind(',')) {
    const std::string_view word = file.substr(comma + 1);
    auto is_flag = apply_entry_flag(word, probe);
    // A word with a known prefix but a bad value, as in "a.bin,level=99", is an error. It does not
    // become part of the file name, which would hide the typing mistake.
    if (!is_flag) return tl::make_unexpected(std::move(is_flag.error()));
    // The first word from the end that is no flag belongs to the file name, and so does everything
    // before it: "a,zstd,b.bin,plain" names the file "a,zstd,b.bin".
    if (!*is_flag) break;
    flags.insert(flags.begin(), word);
    file = file.substr(0, comma);
  }
  // Reached by "a:1=" and also by "a:1=,zstd", where taking off the flag leaves nothing.
  if (file.empty()) return tl::make_unexpected(std::string("FILE is empty"));
  // Left to right, so the later word wins: "level=5,plain" ends uncompressed, while
  // "plain,level=5" ends compressed.
  for (std::string_view word : flags)
    (void)apply_entry_flag(word, defaults);  // each was accepted above
  return EntryArg{std::move(*label), *id, std::string(file), defaults};
}

// <NS> <ID> of an entry key.
tl::expected<std::pair<std::string, std::uint32_t>, UsageError> parse_key(
    const Usage& usage, std::string_view ns, std::string_view id_text) {
  // Checks the namespace first, so when both parts are wrong only that one is reported.
  auto label = checked_namespace(ns);
  if (!label) return usage.invalid(ns, "<NS>", label.error());
  auto id = parse_file_id(id_text);
  if (!id) return usage.invalid(id_text, "<ID>", id.error());
  return std::pair{std::move(*label), *id};
}

using Builder = tl::expected<Command, UsageError> (*)(const Usage&, const Matched&);

// Declared ahead because of a cycle: `build_help` calls it, it searches `commands()`, and that
// table refers to `build_help`.
std::string_view help_of(std::string_view command);  // nothing known: empty

// -j N: threads from 1 to 256; 0 when not given.
tl::expected<unsigned, UsageError> parse_jobs(const Usage& usage, const Matched& m) {
  const auto jobs = m.value("--jobs");
  // 0 can stand for "not given" because an explicit 0 is refused below.
  if (!jobs) return 0U;
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(jobs->data(), jobs->data() + jobs->size(), n);
  if (ec != std::errc() || end != jobs->data() + jobs->size() || n == 0 || n > 256)
    return usage.invalid(*jobs, "--jobs <N>", "expected a number of threads from 1 to 256");
  return n;
}

// Turns the matched arguments into a CreateCommand. The defaults must be complete before the
// entries are parsed, because each entry starts from a copy of them. Option values are checked
// before the positionals, so a bad --level is reported even when <OUT.qet> is missing too.
tl::expected<Command, UsageError> build_create(const Usage& usage, const Matched& m) {
  quillmoor::dat::QetEntryOptions defaults;
  defaults.compress = m.has("--compress");
  defaults.fallback = m.has("--fallback");
  if (const auto level_text = m.value("--level")) {
    auto level = parse_level(*level_text);
    if (!level) return usage.invalid(*level_text, "--level <N>", level.error());
    defaults.level = *level;
    // A level implies compression, so --level 5 works without --compress.
    defaults.compress = true;
  }
  CreateCommand create;
  for (std::string_view ns : m.values("--namespace")) {
    auto label = checked_namespace(ns);
    if (!label) return usage.invalid(ns, "--namespace <NS>", label.error());
    // Taken as given: a namespace that an entry also uses is neither dropped nor reported here.
    create.empty_namespaces.push_back(std::move(*label));
  }
  if (const auto manifest = m.value("--manifest")) create.manifest = std::string(*manifest);
  auto jobs = parse_jobs(usage, m);
  if (!jobs) return tl::make_unexpected(std::move(jobs.error()));
  create.jobs = *jobs;

  const auto& positionals = m.positionals;
  constexpr std::string_view kNames[] = {"<OUT.qet>", "<ENTRY>..."};
  // With a manifest only the output is required, so only its name is listed; otherwise both names
  // are.
  if (positionals.empty()) return usage.missing(std::span(kNames).first(create.manifest ? 1 : 2));
  if (positionals.size() == 1 && !create.manifest)
    return usage.missing(std::span(kNames).subspan(1));
  create.output = std::string(positionals[0]);
  create.defaults = defaults;
  // Namespace and number of each entry on the command line. Since the number is compared and not
  // its spelling, 0x0E000007 and 234881031 under one namespace count as a repeat.
  std::set<std::pair<std::string, std::uint32_t>> seen;
  // Standard input reads only once: a second reader would get no bytes and store an empty entry.
  std::optional<std::string> stdin_reader;
  // Claims standard input for the manifest before any entry is looked at, so an entry that also
  // reads "-" gets the error. Comparing an optional that holds nothing with "-" is false, so no
  // separate test is needed.
  if (create.manifest == "-") stdin_reader = "'--manifest <FILE>'";
  for (std::string_view text : std::span(positionals).subspan(1)) {
    auto entry = parse_entry(text, defaults);
    if (!entry) return usage.invalid(text, "<ENTRY>", entry.error());
    // Written with eight hexadecimal digits however the id was typed, so messages show one form of
    // the key.
    const std::string key = fmt::format("{}:0x{:08X}", entry->namespace_label, entry->file_id);
    // The reader's binary search would return either twin, so a repeat is always a mistake.
    if (!seen.emplace(entry->namespace_label, entry->file_id).second)
      return usage.error(fmt::format("entry {} is given more than once", key));
    if (entry->path == "-") {
      if (stdin_reader) {
        return usage.error(
            fmt::format("standard input ('-') is given more than once: for {} and for entry {}",
                        *stdin_reader, key));
      }
      // Remembers who reads standard input, so the error for a second reader can name both.
      stdin_reader = fmt::format("entry {}", key);
    }
    create.entries.push_back(std::move(*entry));
  }
  return create;
}

tl::expected<Command, UsageError> build_list(const Usage& usage, const Matched& m) {
  constexpr std::string_view kNames[] = {"<ARCHIVE>"};
  if (m.positionals.empty()) return usage.missing(kNames);
  // Names the first argument too many, here the second positional; the other builders do the same
  // at their own limits.
  if (m.positionals.size() > 1) return usage.unexpected(m.positionals[1]);
  return ListCommand{std::string(m.positionals[0]), m.has("--json")};
}

// Two forms share this command, and --all chooses between them: one takes an archive and a folder,
// the other an archive and a key. Options that belong to the other form are refused instead of
// ignored, so a mistaken mix does not run as something else.
tl::expected<Command, UsageError> build_extract(const Usage& usage, const Matched& m) {
  ExtractCommand extract;
  const auto& positionals = m.positionals;
  if (m.has("--all")) {
    constexpr std::string_view kNames[] = {"<ARCHIVE>", "--directory <DIR>"};
    if (positionals.empty()) return usage.missing(kNames);
    if (positionals.size() > 1) return usage.unexpected(positionals[1]);
    // The folder is written as an option but is required with --all, so its absence is reported in
    // the style of a missing argument.
    if (!m.has("--directory")) return usage.missing(std::span(kNames).subspan(1));
    if (m.has("--output"))
      return usage.error("the argument '--output <FILE>' cannot be used with '--all'");
    extract.archive = std::string(positionals[0]);
    // The dereference relies on the --directory check above.
    extract.directory = std::string(*m.value("--directory"));
    auto jobs = parse_jobs(usage, m);
    if (!jobs) return tl::make_unexpected(std::move(jobs.error()));
    extract.jobs = *jobs;
    return extract;
  }
  if (m.has("--directory"))
    return usage.error("the argument '--directory <DIR>' can only be used with '--all'");
  if (m.has("--jobs"))
    return usage.error("the argument '--jobs <N>' can only be used with '--all'");
  constexpr std::string_view kNames[] = {"<ARCHIVE>", "<NS>", "<ID>"};
  // Skipping as many names as were given leaves the missing ones: with one positional the message
  // lists <NS> and <ID>. The order of kNames must therefore follow the order of the positionals.
  if (positionals.size() < 3) return usage.missing(std::span(kNames).subspan(positionals.size()));
  if (positionals.size() > 3) return usage.unexpected(positionals[3]);
  auto key = parse_key(usage, positionals[1], positionals[2]);
  if (!key) return tl::make_unexpected(std::move(key.error()));
  extract.archive = std::string(positionals[0]);
  extract.namespace_label = std::move(key->first);
  extract.file_id = key->second;
  // Set only when -o was given, so "no output named" stays distinct from an explicit "-".
  if (const auto output = m.value("--output")) extract.output = std::string(*output);
  return extract;
}

tl::expected<Command, UsageError> build_encode_table(const Usage& usage, const Matched& m) {
  constexpr std::string_view kNames[] = {"<IN.tsv>...", "<OUT.bin>"};
  const auto& positionals = m.positionals;
  // With a single positional only <OUT.bin> is reported, as that argument counts as the input.
  if (positionals.size() < 2) return usage.missing(std::span(kNames).subspan(positionals.size()));
  // The last positional is the output and all before it are inputs. In `encode-table a.tsv b.tsv`
  // that would make the second source the target, which the next check stops before it is
  // overwritten.
  const std::string_view output = positionals.back();
  if (output.ends_with(".tsv")) {
    return usage.error(
        fmt::format("refusing to write the table to '{}': it looks like a source", output));
  }
  const auto sources = std::span(positionals).first(positionals.size() - 1);
  if (std::count(sources.begin(), sources.end(), "-") > 1)  // the second would read as empty
    return usage.error("standard input ('-') is given more than once for '<IN.tsv>...'");
  EncodeTableCommand encode;
  // The order is kept, because it is the layering order.
  for (std::string_view source : sources) encode.inputs.emplace_back(source);
  encode.output = std::string(output);
  return encode;
}

tl::expected<Command, UsageError> build_decode_table(const Usage& usage, const Matched& m) {
  constexpr std::string_view kNames[] = {"<SOURCE>"};
  if (m.positionals.empty()) return usage.missing(kNames);
  if (m.positionals.size() > 1) return usage.unexpected(m.positionals[1]);
  // Filled by position: the source, the output, still unset, and the JSON choice. The output is
  // added afterwards only if one was named.
  DecodeTableCommand decode{std::string(m.positionals[0]), std::nullopt, m.has("--json")};
  if (const auto output = m.value("--output")) decode.output = std::string(*output);
  return decode;
}

tl::expected<Command, UsageError> build_check(const Usage& usage, const Matched& m) {
  constexpr std::string_view kNames[] = {"<PATH>..."};
  // One path is enough and there is no upper limit, so unlike most builders this one has no check
  // for extra arguments.
  if (m.positionals.empty()) return usage.missing(kNames);
  CheckCommand check;
  for (std::string_view path : m.positionals) check.paths.emplace_back(path);
  check.json = m.has("--json");
  return check;
}

// Accepts one or three positionals: the path alone, or the path with a full key.
tl::expected<Command, UsageError> build_which(const Usage& usage, const Matched& m) {
  constexpr std::string_view kNames[] = {"<PATH>", "<NS>", "<ID>"};
  const auto& positionals = m.positionals;
  if (positionals.empty()) return usage.missing(std::span(kNames).first(1));
  // Two positionals mean a namespace without an id; half a key is an error and is not completed
  // from the default.
  if (positionals.size() == 2) return usage.missing(std::span(kNames).subspan(2));
  if (positionals.size() > 3) return usage.unexpected(positionals[3]);
  // Starts with the default key, which a key on the command line replaces as a whole.
  WhichCommand which{std::string(positionals[0]), "eor/portal", 0x0E000007, m.has("--json")};
  if (positionals.size() == 3) {
    auto key = parse_key(usage, positionals[1], positionals[2]);
    if (!key) return tl::make_unexpected(std::move(key.error()));
    which.namespace_label = std::move(key->first);
    which.file_id = key->second;
  }
  return which;
}

tl::expected<Command, UsageError> build_diff(const Usage& usage, const Matched& m) {
  constexpr std::string_view kNames[] = {"<A>", "<B>"};
  const auto& positionals = m.positionals;
  // With one path given the message lists only <B>.
  if (positionals.size() < 2) return usage.missing(std::span(kNames).subspan(positionals.size()));
  if (positionals.size() > 2) return usage.unexpected(positionals[2]);
  return DiffCommand{std::string(positionals[0]), std::string(positionals[1]), m.has("--json")};
}

tl::expected<Command, UsageError> build_help(const Usage& usage, const Matched& m) {
  // No command named: the general screen. HelpCommand gets a view of a static literal, so nothing
  // has to be kept alive for it.
  if (m.positionals.empty()) return HelpCommand{kMainHelp};
  if (m.positionals.size() > 1) return usage.unexpected(m.positionals[1]);
  const std::string_view help = help_of(m.positionals[0]);
  // An empty text can serve as the sign for "unknown" because every command in the table has a
  // help screen.
  if (help.empty()) return usage.error(fmt::format("unrecognized command '{}'", m.positionals[0]));
  return HelpCommand{help};
}

// Everything the parser knows about one command. `usage` goes into its errors, `help` is printed
// on request, `options` steers `match`, and `build` turns the matched arguments into a Command.
struct CommandSpec {
  std::string_view name;
  std::string_view usage;
  std::string_view help;
  std::vector<OptionSpec> options;
  Builder build;
};

// The table is built on the first call and lives until the program ends, unchanged. That is why
// pointers to its rows and views of its texts may be handed out freely. A command is added as one
// row here plus its builder, and the order of the rows is the order in which `command_list` names
// them.
const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> specs = {
      {"create",
       "qetpack create [OPTIONS] <OUT.qet> <ENTRY>...",
       kCreateHelp,
       {{"--compress", 0, "", true},
        {"--level", 0, "<N>", false},
        {"--fallback", 0, "", true},
        {"--namespace", 0, "<NS>", true},
        {"--manifest", 0, "<FILE>", false},
        {"--jobs", 'j', "<N>", false}},
       build_create},
      {"list",
       "qetpack list [OPTIONS] <ARCHIVE>",
       kListHelp,
       {{"--json", 0, "", false}},
       build_list},
      {"extract",
       "qetpack extract [OPTIONS] <ARCHIVE> [<NS> <ID>]",
       kExtractHelp,
       {{"--output", 'o', "<FILE>", false},
        {"--all", 0, "", false},
        {"--directory", 'C', "<DIR>", false},
        {"--jobs", 'j', "<N>", false}},
       build_extract},
      {"encode-table",
       "qetpack encode-table <IN.tsv>... <OUT.bin>",
       kEncodeTableHelp,
       {},
       build_encode_table},
      {"decode-table",
       "qetpack decode-table [OPTIONS] <SOURCE>",
       kDecodeTableHelp,
       {{"--output", 'o', "<FILE>", false}, {"--json", 0, "", false}},
       build_decode_table},
      {"check",
       "qetpack check [OPTIONS] <PATH>...",
       kCheckHelp,
       {{"--json", 0, "", false}},
       build_check},
      {"which",
       "qetpack which [OPTIONS] <PATH> [<NS> <ID>]",
       kWhichHelp,
       {{"--json", 0, "", false}},
       build_which},
      {"diff", "qetpack diff [OPTIONS] <A> <B>", kDiffHelp, {{"--json", 0, "", false}}, build_diff},
      {"help", "qetpack help [COMMAND]", kHelpHelp, {}, build_help},
  };
  return specs;
}

// The name must match exactly, in case as well; nullptr stands for an unknown command. The pointer
// stays valid because the table does not change.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : commands()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Joins the names for the message about a missing command, with " or " before the last: "create,
// list, extract, encode-table, decode-table, check, which, diff or help".
std::string command_list() {
  std::string out;
  const auto& specs = commands();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (i != 0) out += i + 1 == specs.size() ? " or " : ", ";
    out += specs[i].name;
  }
  return out;
}

std::string_view help_of(std::string_view command) {
  const CommandSpec* spec = find_command(command);
  // Views a static literal, so the result does not depend on the argument's lifetime.
  return spec == nullptr ? std::string_view() : spec->help;
}

}  // namespace

// Reads an id in decimal or, after 0x or 0X, in hexadecimal. 0x0E000007 and 234881031 give the
// same number. A leading zero does not mean octal: "010" is ten.
tl::expected<std::uint32_t, std::string> parse_file_id(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    // std::from_chars does not accept the prefix itself, even with base 16, so it is cut off
    // first.
    digits = text.substr(2);
  }
  std::uint32_t id = 0;
  // Digits are read up to the first character that does not fit the base, and `end` marks that
  // place. Too large a number, such as 4294967296, is reported through `ec` and gets its own
  // message, as the form was right and only the size was not.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id, base);
  if (ec == std::errc::result_out_of_range)
    return tl::make_unexpected(std::string("file id does not fit 32 bits"));
  // A lone "0x", a sign or anything after the digits is not an id.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return tl::make_unexpected(std::string("expected a file id such as 0x0E000007 or 234881031"));
  }
  return id;
}

// Has three results: true when the word was applied, false when it is no flag at all, and an error
// when it is a flag with a bad value. `parse_entry` depends on the difference between the last two
// to find where the file name ends. On false and on error `options` is unchanged.
tl::expected<bool, std::string> apply_entry_flag(std::string_view word,
                                                 quillmoor::dat::QetEntryOptions& options) {
  // Returns what follows the prefix, or nothing when the word starts otherwise. "level=" alone
  // gives an empty text, which counts as a flag and then fails in the number parser.
  const auto value_of = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!word.starts_with(prefix)) return std::nullopt;
    return word.substr(prefix.size());
  };
  if (word == "zstd") {
    options.compress = true;
  } else if (word == "plain") {
    // Leaves the level alone, so a later "zstd" brings the compression back with the level set
    // before.
    options.compress = false;
  } else if (word == "fallback") {
    options.fallback = true;
  } else if (word == "regular") {
    options.fallback = false;
  } else if (const auto level_text = value_of("level=")) {
    auto level = parse_level(*level_text);
    if (!level) return tl::make_unexpected(std::move(level.error()));
    options.level = *level;
    // Must follow the level check, so that a refused level does not switch compression on.
    options.compress = true;
  } else if (const auto type = value_of("type=")) {
    auto n = parse_number(*type, std::numeric_limits<std::uint32_t>::max());
    if (!n) return tl::make_unexpected(fmt::format("type: {}", n.error()));
    options.type_id = *n;
  } else if (const auto storage = value_of("storage=")) {
    // The limit is that of the one-byte field, so the cast below cannot cut anything off:
    // "storage=256" is an error and does not become 0.
    auto n = parse_number(*storage, std::numeric_limits<std::uint8_t>::max());
    if (!n) return tl::make_unexpected(fmt::format("storage: {}", n.error()));
    options.storage_id = static_cast<std::uint8_t>(*n);
  } else if (const auto bits = value_of("bits=")) {
    auto n = parse_number(*bits, std::numeric_limits<std::uint8_t>::max());
    if (!n) return tl::make_unexpected(fmt::format("bits: {}", n.error()));
    options.ignored_flags = static_cast<std::uint8_t>(*n);
  } else {
    return false;
  }
  return true;
}

// Writes options in words that `apply_entry_flag` accepts. An uncompressed fallback entry with
// type 7 becomes "plain,fallback,type=7". The level is not part of the text.
std::string entry_flags_text(const quillmoor::dat::QetEntryOptions& options) {
  // Both choices are spelled out even when off, so that on reading the text back they win over
  // whatever defaults are in force.
  std::string out = options.compress ? "zstd" : "plain";
  out += options.fallback ? ",fallback" : ",regular";
  // Zero is left out for these three, so a reader that starts from other values than zero would
  // keep its own.
  if (options.type_id != 0) out += fmt::format(",type={}", options.type_id);
  if (options.storage_id != 0) out += fmt::format(",storage={}", options.storage_id);
  if (options.ignored_flags != 0) out += fmt::format(",bits=0x{:02X}", options.ignored_flags);
  return out;
}

// Takes the arguments without the program name. Version and help requests are answered first, then
// the command is looked up, its arguments are matched against its options, and its builder makes
// the Command. Each stage returns the first error it finds, so at most one mistake is reported per
// run.
tl::expected<Command, UsageError> parse_command_line(std::span<const std::string_view> args) {
  // Help and version win over every other mistake on the line, as long as they come before "--".
  const auto options_end = std::find(args.begin(), args.end(), std::string_view("--"));
  // Looks at every argument before the "--", including the command name's place and places where
  // an option's value would stand. After "--" a file called --help is just a name.
  const auto asks = [&](std::string_view a, std::string_view b) {
    return std::any_of(args.begin(), options_end,
                       [&](std::string_view arg) { return arg == a || arg == b; });
  };
  // Looked up before the help test, because the screen to show depends on it. args[0] may be read
  // only when there is one, hence the test for empty.
  const CommandSpec* spec = args.empty() ? nullptr : find_command(args[0]);
  // Version comes before help, so a line with both prints the version.
  if (asks("-V", "--version")) return VersionCommand{};
  // `qetpack list --help` shows the screen of list; a bare --help or an unknown command gets the
  // general one instead of an error.
  if (asks("-h", "--help")) return HelpCommand{spec != nullptr ? spec->help : kMainHelp};
  if (args.empty()) {
    return tl::make_unexpected(UsageError{fmt::format("a command is required: {}", command_list()),
                                          std::string(kMainUsage)});
  }
  if (spec == nullptr) {
    return tl::make_unexpected(
        UsageError{fmt::format("unrecognized command '{}'", args[0]), std::string(kMainUsage)});
  }
  // From here on errors carry the command's own usage line.
  const Usage usage(spec->usage);
  // The command name itself is left out, so index 0 of the positionals is the first real argument.
  auto matched = match(usage, spec->options, args.subspan(1));
  if (!matched) return tl::make_unexpected(std::move(matched.error()));
  return spec->build(usage, *matched);
}

}  // namespace qetpack
