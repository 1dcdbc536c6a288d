// Parses the tab-separated table source and encodes it as a raw chat pose table.
#include "formats/pose_table_source.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "formats/entry_spec.h"
#include "formats/table_field.h"
#include "quillmoor_dat/client_text.h"
#include "quillmoor_dat/raw_chat_pose_table.h"

namespace qetpack {
namespace {

// The UTF-8 byte order mark; left in place, it would be part of the first line and hide a leading
// "id" or '#'.
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::size_t kMaxEntries = std::numeric_limits<std::uint16_t>::max();  // a map's count

// None stands for the head of a file, before its first section header, where the id, the two words
// and the tail are read.
enum class Section { None, Tokens, Poses };

// The fields of one line, without allocating: a line with more fields than `fields` holds reports
// its true count.
std::size_t split_tabs(std::string_view line, std::array<std::string_view, 4>& fields) {
  // Slots past the count keep views from an earlier line, so the caller checks the count before it
  // reads `fields`.
  std::size_t count = 0;
  for (;;) {
    const std::size_t tab = line.find('\t');
    if (count < fields.size()) fields[count] = line.substr(0, tab);
    ++count;
    if (tab == std::string_view::npos) return count;
    line.remove_prefix(tab + 1);
  }
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// "0x1A2B" (either case) or decimal, at most 0xFFFF.
tl::expected<std::uint16_t, std::string> parse_word(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    // from_chars takes no "0x" prefix, even in base 16.
    text.remove_prefix(2);
  }
  std::uint16_t word = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), word, base);
  // A bare "0x" is empty by now, 65536 is out of range, "12z" stops short of the end, and a minus
  // sign is refused for an unsigned type.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return tl::make_unexpected(std::string("expected a 16-bit word such as 0x0000 or 65535"));
  }
  return word;
}

// Moves the bytes out, so the checks on a field and the decoding of its key must come before this
// call.
PoseTableSource::Text take_text(TsvField& field) {
  return {std::move(field.stored), std::move(field.padding)};
}

// Every text starts on a multiple of 4 with its 2-byte length, so its size alone fixes how many
// padding bytes follow it.
std::size_t padding_room(std::size_t stored_size) {
  // The 2 is the length in front of the text: 5 stored bytes end at 7, which leaves 1 byte up to
  // the next multiple of 4.
  return quillmoor::dat::chat_pose_padding_after(2 + stored_size);
}

std::string bytes_text(std::size_t n) { return fmt::format("{} byte{}", n, n == 1 ? "" : "s"); }

std::string decoded(std::string_view stored) {
  std::string out;
  quillmoor::dat::decode_client_text(stored, out);
  return out;
}

}  // namespace

// Merges one more file into source_. A later file overrides the head values and the entries of
// earlier ones and adds the keys they lack; token_at_ and pose_at_ carry the place of each key's
// last entry from call to call. The first bad line ends the call, and what the lines before it set
// stays in source_.
tl::expected<void, std::string> PoseTableSourceBuilder::add_file(std::string_view name,
                                                                 std::string_view text) {
  // Origins and key places name a file by this index, so source_.files must keep its order.
  const std::size_t file = source_.files.size();
  source_.files.emplace_back(name);
  if (text.starts_with(kUtf8Mark)) text.remove_prefix(kUtf8Mark.size());  // editors write one

  Section section = Section::None;
  // At most one key per line, and no more keys than a map can count (a table with more fails to
  // encode): the maps take them all without rehashing, however many blank lines the file holds.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  token_at_.reserve(std::min(token_at_.size() + lines, kMaxEntries));
  pose_at_.reserve(std::min(pose_at_.size() + lines, kMaxEntries));
  std::array<std::string_view, 4> raw;
  std::array<TsvField, 3> fields;
  std::size_t line_number = 0;

  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_number;
    if (line.ends_with('\r')) line.remove_suffix(1);  // sources edited on other systems
    auto fail = [&](std::string_view problem) {
      return tl::make_unexpected(fmt::format("{}:{}: {}", name, line_number, problem));
    };

    if (is_blank(line) || line.starts_with('#')) continue;
    // Tested inside sections too, so an entry line cannot begin with a bare '['.
    if (line.starts_with('[')) {
      if (line == "[tokens]") {
        section = Section::Tokens;
      } else if (line == "[poses]") {
        section = Section::Poses;
      } else {
        return fail(fmt::format("unknown section '{}'; expected [tokens] or [poses]", line));
      }
      continue;
    }

    const std::size_t count = split_tabs(line, raw);
    if (section == Section::None) {
      if (count == 2 && raw[0] == "id") {
        auto id = parse_file_id(raw[1]);
        if (!id) return fail(id.error());
        // A repeated id replaces the one before, whether from this file or an earlier one; the
        // words and the tail do the same.
        source_.id = *id;
      } else if (count == 2 && (raw[0] == "tokens-word" || raw[0] == "poses-word")) {
        auto word = parse_word(raw[1]);
        if (!word) return fail(word.error());
        (raw[0] == "tokens-word" ? source_.tokens_word : source_.poses_word) = *word;
      } else if (count == 2 && raw[0] == "tail") {
        auto tail = parse_hex(raw[1]);
        if (!tail) return fail(fmt::format("tail: {}", tail.error()));
        source_.tail = std::move(*tail);
      } else {
        return fail("expected 'id<TAB>ID' or a section header ([tokens] or [poses]) first");
      }
      continue;
    }

    const bool tokens = section == Section::Tokens;
    const std::size_t wanted = tokens ? 2 : 3;
    if (count != wanted) {
      return fail(
          tokens ? fmt::format("expected 2 tab-separated fields (token, pose), found {}", count)
                 : fmt::format(
                       "expected 3 tab-separated fields (pose, my emote, other emote), found {}",
                       count));
    }
    // A line is checked in full before source_ or the key maps change, so a refused one leaves no
    // half-made entry.
    for (std::size_t i = 0; i < wanted; ++i) {
      if (auto parsed = parse_tsv_field(raw[i], fields[i]); !parsed) return fail(parsed.error());
      if (i > 0 && fields[i].dup) return fail("only the first field of a line may be marked dup");
      // The encoder would drop what does not fit; say so instead.
      if (const std::size_t room = padding_room(fields[i].stored.size());
          fields[i].padding.size() > room) {
        return fail(
            fmt::format("pad= gives {}, but a text of {} once stored leaves room for {} of padding",
                        bytes_text(fields[i].padding.size()), bytes_text(fields[i].stored.size()),
                        bytes_text(room)));
      }
    }

    // Keys are what the client decodes them to: two stored forms of one text are one key.
    std::string key = decoded(fields[0].stored);
    const std::string_view kind = tokens ? "token" : "pose";
    // Tokens and poses have separate keys: one text may be both.
    auto& at = tokens ? token_at_ : pose_at_;
    const std::size_t size = tokens ? source_.tokens.size() : source_.poses.size();
    auto earlier = at.find(key);
    // An index equal to the size means append; the override branch below sets it to an existing
    // entry instead.
    std::size_t index = size;
    if (fields[0].dup) {
      if (earlier == at.end())
        return fail(fmt::format("{} '{}' is marked dup but no earlier line gives it", kind, key));
      // The key now points at its newest entry. With "hi" at index 0 and its dup at index 3, a
      // later file's "hi" replaces index 3 and leaves index 0 alone.
      earlier->second = {size, file, line_number};
    } else if (earlier == at.end()) {
      // Recorded before the entry exists: the append below makes the index valid, so no return may
      // come in between.
      at.emplace(std::move(key), KeyPlace{size, file, line_number});
    } else if (earlier->second.file == file) {
      return fail(
          fmt::format("{} '{}' is already given on line {}", kind, key, earlier->second.line));
    } else {
      // An earlier file's key: replace the entry that the client would use, its last.
      index = earlier->second.index;
      // The key now belongs to this file, so a second unmarked line for it here is an error, not
      // another replacement.
      earlier->second.file = file;
      earlier->second.line = line_number;
    }

    // A replacement brings its own origin, so an encoding error points at the line whose text is
    // in force.
    const PoseTableSource::Origin origin{file, line_number};
    if (tokens) {
      PoseTableSource::Token entry{take_text(fields[0]), take_text(fields[1]), origin};
      if (index == size)
        source_.tokens.push_back(std::move(entry));
      else
        source_.tokens[index] = std::move(entry);
    } else {
      PoseTableSource::Pose entry{take_text(fields[0]), take_text(fields[1]), take_text(fields[2]),
                                  origin};
      if (index == size)
        source_.poses.push_back(std::move(entry));
      else
        source_.poses[index] = std::move(entry);
    }
  }
  return {};
}

tl::expected<std::string, std::string> encode_pose_table(const PoseTableSource& source) {
  using quillmoor::dat::RawChatPoseString;
  const auto raw = [](const PoseTableSource::Text& t) {
    return RawChatPoseString{t.stored, t.padding};
  };
  quillmoor::dat::RawChatPoseTable table;
  table.id = source.id;
  table.token_word = source.tokens_word;
  table.pose_word = source.poses_word;
  table.tokens.reserve(source.tokens.size());
  for (const auto& t : source.tokens) table.tokens.push_back({raw(t.token), raw(t.pose)});
  table.poses.reserve(source.poses.size());
  for (const auto& p : source.poses)
    table.poses.push_back({raw(p.pose), raw(p.my_emote), raw(p.other_emote)});
  // Without a tail line the table keeps its default tail.
  if (source.tail) table.tail = *source.tail;

  auto bytes = quillmoor::dat::encode_raw_chat_pose_table(table);
  if (bytes) return std::move(*bytes);
  using Field = quillmoor::dat::RawChatPoseOverflow::Field;
  const auto& e = bytes.error();
  // A count error concerns a whole map, so it is reported before e.entry is used as an index.
  if (e.field == Field::TokenCount || e.field == Field::PoseCount) {
    return tl::make_unexpected(
        fmt::format("the table has {} tokens and {} poses; each map holds {} at most",
                    source.tokens.size(), source.poses.size(), kMaxEntries));
  }
  // The table was filled in the order of the source, so e.entry is an index into the source's list
  // as well; the field tells which list.
  const bool in_tokens = e.field == Field::Token || e.field == Field::TokenPose;
  const PoseTableSource::Origin origin =
      in_tokens ? source.tokens[e.entry].origin : source.poses[e.entry].origin;
  return tl::make_unexpected(
      fmt::format("{}:{}: text of {} bytes does not fit a 16-bit length once stored",
                  source.files[origin.file], origin.line, e.size));
}

}  // namespace qetpack
