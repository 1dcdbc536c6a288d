/*
 * Turns entry text of the form NS:ID=FILE, with optional comma-separated flags at the end, into an
 * EntryArg, and writes entry options back out as flag text. parse_entry splits the text, checks
 * the label and id, then peels flags off the end, testing each with apply_entry_flag before
 * applying them to the caller's defaults. A word that is no flag stays in the file name, but is
 * recorded as suspect if nearest_flag finds a similar one. Bad input comes back as a message in
 * tl::expected, and no state is kept between calls.
 */
#include "formats/entry_spec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillmoor_content/nearest_name.h"
#include "quillmoor_dat/resource_namespace.h"

namespace qetpack {
namespace {

// Both limits are inclusive, and parse_level uses them for the check as well as the message.
constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 22;

// A number of at most `max`, in the forms of a file id.
tl::expected<std::uint32_t, std::string> parse_number(std::string_view text, std::uint32_t max) {
  // Any parse failure is replaced by the range message, so "storage=256" reports "storage:
  // expected a number from 0 to 255".
  auto n = parse_file_id(text);
  if (!n || *n > max)
    return tl::make_unexpected(fmt::format("expected a number from 0 to {}", max));
  return *n;
}

}  // namespace

tl::expected<std::uint32_t, std::string> parse_file_id(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  // std::from_chars does not accept a 0x prefix, so it is cut off here and only selects the base.
  // A leading zero alone does not: "010" is ten.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    digits = text.substr(2);
  }
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id, base);
  // Overflow is tested first to get its own message; "4294967296" and "0x100000000" both end here.
  if (ec == std::errc::result_out_of_range)
    return tl::make_unexpected(std::string("file id does not fit 32 bits"));
  // A lone "0x", a sign or anything after the digits is not an id.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return tl::make_unexpected(std::string("expected a file id such as 0x0E000007 or 234881031"));
  }
  return id;
}

tl::expected<int, std::string> parse_level(std::string_view text) {
  int level = 0;
  // The type is signed, so "-3" parses and then fails the range test, while "19x" stops at the x
  // and fails the end test.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), level);
  if (ec != std::errc() || end != text.data() + text.size() || level < kMinLevel ||
      level > kMaxLevel) {
    return tl::make_unexpected(
        fmt::format("expected a compression level from {} to {}", kMinLevel, kMaxLevel));
  }
  return level;
}

tl::expected<std::string, std::string> checked_namespace(std::string_view label) {
  // The namespace object serves only to validate the label; the caller gets the label's own text
  // back.
  auto ns = quillmoor::dat::ResourceNamespace::create(label);
  if (!ns) return tl::make_unexpected(ns.error().message());
  return std::string(label);
}

// There are three outcomes: true when the word was applied, false when it is no flag at all, and
// an error when a known flag has a bad value. The options are changed only in the first case.
tl::expected<bool, std::string> apply_entry_flag(std::string_view word,
                                                 quillmoor::dat::QetEntryOptions& options) {
  const auto value_of = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!word.starts_with(prefix)) return std::nullopt;
    return word.substr(prefix.size());
  };
  if (word == "zstd") {
    options.compress = true;
  } else if (word == "plain") {
    options.compress = false;
  } else if (word == "fallback") {
    options.fallback = true;
  } else if (word == "regular") {
    options.fallback = false;
  } else if (const auto level_text = value_of("level=")) {
    auto level = parse_level(*level_text);
    if (!level) return tl::make_unexpected(std::move(level.error()));
    options.level = *level;
    // A level implies compression, so order matters: "plain,level=3" ends compressed, while
    // "level=3,plain" ends plain with level 3 still set.
    options.compress = true;
  } else if (const auto type = value_of("type=")) {
    auto n = parse_number(*type, std::numeric_limits<std::uint32_t>::max());
    if (!n) return tl::make_unexpected(fmt::format("type: {}", n.error()));
    options.type_id = *n;
  } else if (const auto storage = value_of("storage=")) {
    auto n = parse_number(*storage, std::numeric_limits<std::uint8_t>::max());
    if (!n) return tl::make_unexpected(fmt::format("storage: {}", n.error()));
    // The limit of 255 passed above keeps this cast from losing bits.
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

std::optional<std::string> nearest_flag(std::string_view word) {
  constexpr std::array<std::string_view, 4> kWords = {"zstd", "plain", "fallback", "regular"};
  constexpr std::array<std::string_view, 4> kValued = {"level", "type", "storage", "bits"};
  // Runs parallel to kValued: the placeholder at an index belongs to the flag name at the same
  // index, so change both together.
  constexpr std::array<std::string_view, 4> kValues = {"N", "N", "N", "0xNN"};
  const std::size_t eq = word.find('=');
  const std::string_view name = word.substr(0, eq);
  const auto valued = quillmoor::content::nearest_name(name, kValued);
  // "levle=3" can only mean a flag with a value; "level" alone may mean either kind.
  const auto plain =
      eq == std::string_view::npos ? quillmoor::content::nearest_name(name, kWords) : std::nullopt;
  const auto distance = [&](const std::optional<std::string_view>& known) {
    // No match counts as the largest possible distance, so any real match beats it.
    return known ? quillmoor::content::edit_distance(name, *known) : std::string_view::npos;
  };
  // On a tie the plain word wins over the flag with a value.
  if (plain && distance(plain) <= distance(valued)) return std::string(*plain);
  if (!valued) return std::nullopt;
  const std::size_t at = std::find(kValued.begin(), kValued.end(), *valued) - kValued.begin();
  return fmt::format("{}={}", *valued, kValues[at]);
}

// The first two words are always written, while zero-valued fields are left out. Ignored flags of
// 10 with nothing else set give "plain,regular,bits=0x0A". The level is not part of the text.
std::string entry_flags_text(const quillmoor::dat::QetEntryOptions& options) {
  std::string out = options.compress ? "zstd" : "plain";
  out += options.fallback ? ",fallback" : ",regular";
  if (options.type_id != 0) out += fmt::format(",type={}", options.type_id);
  if (options.storage_id != 0) out += fmt::format(",storage={}", options.storage_id);
  if (options.ignored_flags != 0) out += fmt::format(",bits=0x{:02X}", options.ignored_flags);
  return out;
}

tl::expected<EntryArg, std::string> parse_entry(std::string_view text,
                                                quillmoor::dat::QetEntryOptions defaults) {
  const std::size_t eq = text.find('=');
  // The first '=' ends the id, so FILE may contain more of them, and the last colon before it ends
  // the label. Without an '=', colon becomes npos too, and one check covers both.
  const std::size_t colon = eq == std::string_view::npos ? eq : text.substr(0, eq).rfind(':');
  if (colon == std::string_view::npos)
    return tl::make_unexpected(std::string("expected NS:ID=FILE"));

  auto label = checked_namespace(text.substr(0, colon));
  if (!label) return tl::make_unexpected(std::move(label.error()));
  auto id = parse_file_id(text.substr(colon + 1, eq - colon - 1));
  if (!id) return tl::make_unexpected(std::move(id.error()));

  // Flags are peeled off the end, so a FILE may itself hold commas as long as it does not end
  // in ",zstd" and the like; they then apply in the order written.
  std::string_view file = text.substr(eq + 1);
  std::vector<std::string_view> flags;
  std::optional<std::string_view> suspect;
  // Flags are met last to first, so applying them to defaults here would let the earliest win. The
  // probe only tests them and is then dropped.
  quillmoor::dat::QetEntryOptions probe;
  for (std::size_t comma = file.rfind(','); comma != std::string_view::npos;
       comma = file.rfind(',')) {
    const std::string_view word = file.substr(comma + 1);
    auto is_flag = apply_entry_flag(word, probe);
    // A known flag with a bad value, such as "level=99", fails the whole entry instead of becoming
    // part of the file name.
    if (!is_flag) return tl::make_unexpected(std::move(is_flag.error()));
    if (!*is_flag) {
      if (nearest_flag(word)) suspect = word;
      break;
    }
    // Inserting at the front restores the written order: "x.bin,plain,level=3" yields level=3
    // first, then plain, and ends as plain, level=3.
    flags.insert(flags.begin(), word);
    file = file.substr(0, comma);
  }
  // Checked after the peeling, so that "NS:1=,zstd" is refused as well as "NS:1=".
  if (file.empty()) return tl::make_unexpected(std::string("FILE is empty"));
  for (std::string_view word : flags)
    (void)apply_entry_flag(word, defaults);  // each was accepted above
  EntryArg entry{std::move(*label), *id, std::string(file), defaults, std::nullopt};
  if (suspect) entry.suspect_flag = std::string(*suspect);
  return entry;
}

}  // namespace qetpack
