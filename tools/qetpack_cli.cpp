// Parses qetpack's command line into one Command, or the usage error to report.
#include "qetpack_cli.h"

#include <charconv>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "quillmoor_dat/resource_namespace.h"

namespace qetpack {

const std::string_view kHelp = R"(Pack, list and extract QET archives, and encode chat pose tables

Usage: qetpack <COMMAND> [ARGS]...

Commands:
  create [OPTIONS] <OUT.qet> <ENTRY>...  Write an archive holding the given files
  list <ARCHIVE>                         Print the namespaces and every index record
  extract <ARCHIVE> <NS> <ID>            Write one entry's bytes to standard output
  encode-table <IN.tsv>... <OUT.bin>     Encode a chat pose table from text sources

Entries (create):
  An ENTRY is NS:ID=FILE[,FLAG]... and stores the bytes of FILE under namespace NS, file id ID.
  ID is hexadecimal after 0x (0x0E000007) or decimal. NS ends at the last ':' before the first
  '=', so it may hold ':' but not '='. Trailing FLAGs apply to this entry only and win over the
  options below:
    zstd | plain          store compressed, or as is
    fallback | regular    mark as a fallback entry, or as a regular one
    level=N               compression level from 1 to 22 (implies zstd)
  Example: eor/portal:0x0E000007=emotes.bin,zstd,fallback

Options (create):
      --compress          Store every entry as a Zstandard frame
      --level <N>         Compression level from 1 to 22 (implies --compress) [default: 3]
      --fallback          Mark every entry as a fallback entry
      --namespace <NS>    Also list NS when no entry uses it (may be repeated)

Table sources (encode-table):
  UTF-8 text, one record per line, fields separated by one tab. A line that starts with '#' is
  a comment, one that starts with '[' a section header, and blank lines are skipped. In fields,
  \t \n \\ and \# stand for a tab, a line feed, a backslash and '#'.
    id<TAB>ID                                  table id, before any section [default: 0x0E000007]
    [tokens]   then lines  TOKEN<TAB>POSE
    [poses]    then lines  POSE<TAB>MY_EMOTE<TAB>OTHER_EMOTE  (an emote may be empty)
  A key may appear once per file. Given several files, a later file's line replaces the line
  with the same key from an earlier one, so a patch file lists only what it changes. OUT may
  not end in .tsv, which guards a source against a forgotten output name.

Options:
  -h, --help              Print help
  -V, --version           Print version
)";

namespace {

constexpr std::string_view kMainUsage = "qetpack <COMMAND> [ARGS]...";
constexpr std::string_view kCreateUsage = "qetpack create [OPTIONS] <OUT.qet> <ENTRY>...";
constexpr std::string_view kListUsage = "qetpack list <ARCHIVE>";
constexpr std::string_view kExtractUsage = "qetpack extract <ARCHIVE> <NS> <ID>";
constexpr std::string_view kEncodeUsage = "qetpack encode-table <IN.tsv>... <OUT.bin>";

constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 22;

tl::unexpected<UsageError> usage_error(std::string message, std::string_view usage) {
  return tl::make_unexpected(UsageError{std::move(message), std::string(usage)});
}

std::string missing_arguments(std::initializer_list<std::string_view> names) {
  std::string message = "the following required arguments were not provided:";
  for (std::string_view name : names) message += fmt::format("\n  {}", name);
  return message;
}

bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// Positional arguments of a subcommand that takes no options; "--" ends option parsing.
tl::expected<std::vector<std::string_view>, UsageError> positionals_only(std::span<const std::string_view> args,
                                                                         std::string_view usage) {
  std::vector<std::string_view> out;
  bool options_ended = false;
  for (std::string_view arg : args) {
    if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (!options_ended && looks_like_option(arg)) {
      return usage_error(fmt::format("unexpected argument '{}' found", arg), usage);
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

tl::expected<int, std::string> parse_level(std::string_view text) {
  int level = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), level);
  if (ec != std::errc() || end != text.data() + text.size() || level < kMinLevel || level > kMaxLevel) {
    return tl::make_unexpected(fmt::format("expected a compression level from {} to {}", kMinLevel, kMaxLevel));
  }
  return level;
}

tl::expected<std::string, std::string> checked_namespace(std::string_view label) {
  auto ns = quillmoor::dat::ResourceNamespace::create(label);
  if (!ns) return tl::make_unexpected(ns.error().message());
  return std::string(label);
}

// Applies one trailing ",FLAG" of an entry. False when `word` is no flag, so it belongs to FILE.
tl::expected<bool, std::string> apply_flag(std::string_view word, quillmoor::dat::QetEntryOptions& options) {
  if (word == "zstd") {
    options.compress = true;
  } else if (word == "plain") {
    options.compress = false;
  } else if (word == "fallback") {
    options.fallback = true;
  } else if (word == "regular") {
    options.fallback = false;
  } else if (word.starts_with("level=")) {
    auto level = parse_level(word.substr(6));
    if (!level) return tl::make_unexpected(std::move(level.error()));
    options.level = *level;
    options.compress = true;
  } else {
    return false;
  }
  return true;
}

tl::expected<EntryArg, std::string> parse_entry(std::string_view text, quillmoor::dat::QetEntryOptions defaults) {
  const std::size_t eq = text.find('=');
  const std::size_t colon = eq == std::string_view::npos ? eq : text.substr(0, eq).rfind(':');
  if (colon == std::string_view::npos) return tl::make_unexpected(std::string("expected NS:ID=FILE"));

  auto label = checked_namespace(text.substr(0, colon));
  if (!label) return tl::make_unexpected(std::move(label.error()));
  auto id = parse_file_id(text.substr(colon + 1, eq - colon - 1));
  if (!id) return tl::make_unexpected(std::move(id.error()));

  // Flags are peeled off the end, so a FILE may itself hold commas as long as it does not end
  // in ",zstd" and the like; they then apply in the order written.
  std::string_view file = text.substr(eq + 1);
  std::vector<std::string_view> flags;
  quillmoor::dat::QetEntryOptions probe;
  for (std::size_t comma = file.rfind(','); comma != std::string_view::npos; comma = file.rfind(',')) {
    const std::string_view word = file.substr(comma + 1);
    auto is_flag = apply_flag(word, probe);
    if (!is_flag) return tl::make_unexpected(std::move(is_flag.error()));
    if (!*is_flag) break;
    flags.insert(flags.begin(), word);
    file = file.substr(0, comma);
  }
  if (file.empty()) return tl::make_unexpected(std::string("FILE is empty"));
  for (std::string_view word : flags) (void)apply_flag(word, defaults);  // each was accepted above
  return EntryArg{std::move(*label), *id, std::string(file), defaults};
}

tl::expected<Command, UsageError> parse_create(std::span<const std::string_view> args) {
  quillmoor::dat::QetEntryOptions defaults;
  std::optional<int> level;
  std::vector<std::string> empty_namespaces;
  std::vector<std::string_view> positionals;
  bool options_ended = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_ended || !looks_like_option(arg)) {
      positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "--compress") {
      defaults.compress = true;
      continue;
    }
    if (arg == "--fallback") {
      defaults.fallback = true;
      continue;
    }

    // The two options with a value take it attached after '=' or as the next argument.
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    std::string_view shown;
    if (name == "--level") {
      shown = "--level <N>";
    } else if (name == "--namespace") {
      shown = "--namespace <NS>";
    } else {
      return usage_error(fmt::format("unexpected argument '{}' found", arg), kCreateUsage);
    }
    if (!value && i + 1 < args.size() && !looks_like_option(args[i + 1])) value = args[++i];
    if (!value || value->empty()) {
      return usage_error(fmt::format("a value is required for '{}' but none was supplied", shown), kCreateUsage);
    }

    if (name == "--level") {
      if (level) {
        return usage_error(fmt::format("the argument '{}' cannot be used multiple times", shown), kCreateUsage);
      }
      auto parsed = parse_level(*value);
      if (!parsed) {
        return usage_error(fmt::format("invalid value '{}' for '{}': {}", *value, shown, parsed.error()),
                           kCreateUsage);
      }
      level = *parsed;
    } else {
      auto label = checked_namespace(*value);
      if (!label) {
        return usage_error(fmt::format("invalid value '{}' for '{}': {}", *value, shown, label.error()),
                           kCreateUsage);
      }
      empty_namespaces.push_back(std::move(*label));
    }
  }

  if (positionals.size() < 2) {
    if (positionals.empty()) return usage_error(missing_arguments({"<OUT.qet>", "<ENTRY>..."}), kCreateUsage);
    return usage_error(missing_arguments({"<ENTRY>..."}), kCreateUsage);
  }
  if (level) {
    defaults.level = *level;
    defaults.compress = true;
  }

  CreateCommand create{std::string(positionals[0]), {}, std::move(empty_namespaces)};
  std::set<std::pair<std::string, std::uint32_t>> seen;
  for (std::string_view text : std::span(positionals).subspan(1)) {
    auto entry = parse_entry(text, defaults);
    if (!entry) {
      return usage_error(fmt::format("invalid value '{}' for '<ENTRY>': {}", text, entry.error()), kCreateUsage);
    }
    // The reader's binary search would return either twin, so a repeat is always a mistake.
    if (!seen.emplace(entry->namespace_label, entry->file_id).second) {
      return usage_error(fmt::format("entry {}:0x{:08X} is given more than once", entry->namespace_label,
                                     entry->file_id),
                         kCreateUsage);
    }
    create.entries.push_back(std::move(*entry));
  }
  return create;
}

tl::expected<Command, UsageError> parse_list(std::span<const std::string_view> args) {
  auto positionals = positionals_only(args, kListUsage);
  if (!positionals) return tl::make_unexpected(std::move(positionals.error()));
  if (positionals->empty()) return usage_error(missing_arguments({"<ARCHIVE>"}), kListUsage);
  if (positionals->size() > 1) {
    return usage_error(fmt::format("unexpected argument '{}' found", (*positionals)[1]), kListUsage);
  }
  return ListCommand{std::string((*positionals)[0])};
}

tl::expected<Command, UsageError> parse_extract(std::span<const std::string_view> args) {
  auto positionals = positionals_only(args, kExtractUsage);
  if (!positionals) return tl::make_unexpected(std::move(positionals.error()));
  constexpr std::string_view kNames[] = {"<ARCHIVE>", "<NS>", "<ID>"};
  if (positionals->size() < 3) {
    std::string message = "the following required arguments were not provided:";
    for (std::size_t i = positionals->size(); i < 3; ++i) message += fmt::format("\n  {}", kNames[i]);
    return usage_error(std::move(message), kExtractUsage);
  }
  if (positionals->size() > 3) {
    return usage_error(fmt::format("unexpected argument '{}' found", (*positionals)[3]), kExtractUsage);
  }
  const std::string_view ns = (*positionals)[1];
  auto label = checked_namespace(ns);
  if (!label) {
    return usage_error(fmt::format("invalid value '{}' for '<NS>': {}", ns, label.error()), kExtractUsage);
  }
  const std::string_view id_text = (*positionals)[2];
  auto id = parse_file_id(id_text);
  if (!id) return usage_error(fmt::format("invalid value '{}' for '<ID>': {}", id_text, id.error()), kExtractUsage);
  return ExtractCommand{std::string((*positionals)[0]), std::move(*label), *id};
}

tl::expected<Command, UsageError> parse_encode_table(std::span<const std::string_view> args) {
  auto positionals = positionals_only(args, kEncodeUsage);
  if (!positionals) return tl::make_unexpected(std::move(positionals.error()));
  if (positionals->empty()) return usage_error(missing_arguments({"<IN.tsv>...", "<OUT.bin>"}), kEncodeUsage);
  if (positionals->size() == 1) return usage_error(missing_arguments({"<OUT.bin>"}), kEncodeUsage);
  const std::string_view output = positionals->back();
  if (output.ends_with(".tsv")) {
    return usage_error(fmt::format("refusing to write the table to '{}': it looks like a source", output),
                       kEncodeUsage);
  }
  EncodeTableCommand encode;
  for (std::size_t i = 0; i + 1 < positionals->size(); ++i) encode.inputs.emplace_back((*positionals)[i]);
  encode.output = std::string(output);
  return encode;
}

}  // namespace

tl::expected<std::uint32_t, std::string> parse_file_id(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    digits = text.substr(2);
  }
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id, base);
  if (ec == std::errc::result_out_of_range) return tl::make_unexpected(std::string("file id does not fit 32 bits"));
  // A lone "0x", a sign or anything after the digits is not an id.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return tl::make_unexpected(std::string("expected a file id such as 0x0E000007 or 234881031"));
  }
  return id;
}

tl::expected<Command, UsageError> parse_command_line(std::span<const std::string_view> args) {
  for (std::string_view arg : args) {
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") return HelpCommand{};
    if (arg == "-V" || arg == "--version") return VersionCommand{};
  }
  if (args.empty()) {
    return usage_error("a command is required: create, list, extract or encode-table", kMainUsage);
  }
  const std::string_view command = args[0];
  const auto rest = args.subspan(1);
  if (command == "create") return parse_create(rest);
  if (command == "list") return parse_list(rest);
  if (command == "extract") return parse_extract(rest);
  if (command == "encode-table") return parse_encode_table(rest);
  return usage_error(fmt::format("unrecognized command '{}'", command), kMainUsage);
}

}  // namespace qetpack
