// Parses the tab-separated table source and encodes it with the chat pose table writer.
#include "pose_table_source.h"

#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "qetpack_cli.h"  // parse_file_id
#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_dat/utf8.h"

namespace qetpack {
namespace {

constexpr std::size_t kMaxCount = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t kMaxStored = std::numeric_limits<std::uint16_t>::max();  // 16-bit length prefix

enum class Section { None, Tokens, Poses };

// Empty fields are kept: "a<TAB><TAB>b" gives three, and a trailing tab adds an empty last one. A
// line without tabs gives one field.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// Turns a raw field into its text, or returns a problem without file or line, which add_file puts
// in front.
tl::expected<std::string, std::string> unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out.push_back(field[i]);
      continue;
    }
    // Steps onto the escaped character, and the loop's own increment then passes it. A backslash
    // in last place has nothing to step onto.
    if (++i == field.size()) return tl::make_unexpected(std::string("a field ends in a lone backslash"));
    switch (field[i]) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case '\\': out.push_back('\\'); break;
      case '#': out.push_back('#'); break;
      default: return tl::make_unexpected(fmt::format("unknown escape '\\{}'", field[i]));
    }
  }
  // Checked after unescaping, so the byte position in the message counts in the resulting text,
  // not in the source line.
  if (auto fault = quillmoor::dat::find_utf8_fault(out)) {
    return tl::make_unexpected(fmt::format("text is not valid UTF-8 after byte {}", fault->valid_up_to));
  }
  // The limit applies to the encoded form, whose size may differ from that of the UTF-8 text, so
  // the text is encoded here just to measure it.
  if (quillmoor::dat::encode_client_text(out).size() > kMaxStored) {
    return tl::make_unexpected(fmt::format("text of {} bytes does not fit a 16-bit length once stored", out.size()));
  }
  return out;
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

// Adds one file to the table gathered so far. Sections and the duplicate check start afresh with
// each call, while source_ and the two index maps carry over, so a later file can override rows of
// an earlier one. The first bad line ends the call, and rows before it stay in source_.
tl::expected<void, std::string> PoseTableSourceBuilder::add_file(std::string_view name, std::string_view text) {
  Section section = Section::None;
  std::unordered_map<std::string, std::size_t> token_line;  // this file's keys -> line number
  std::unordered_map<std::string, std::size_t> pose_line;
  std::size_t line_number = 0;

  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a newline the rest of the text is the last line. A newline at the very end starts no
    // further line.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_number;
    // Done before the tests below, so that "[tokens]" with a carriage return still matches and the
    // last field does not keep it.
    if (line.ends_with('\r')) line.remove_suffix(1);  // sources edited on other systems
    auto fail = [&](std::string problem) {
      return tl::make_unexpected(fmt::format("{}:{}: {}", name, line_number, problem));
    };

    // A comment needs its '#' in the first column. A row whose first field begins with '#' writes
    // it as "\#".
    if (is_blank(line) || line.starts_with('#')) continue;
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

    const std::vector<std::string_view> raw = split_tabs(line);
    if (section == Section::None) {
      // An id line is recognised only before the file's first section; after that the same text is
      // an ordinary row. A later id replaces an earlier one, also across files.
      if (raw.size() != 2 || raw[0] != "id") {
        return fail("expected 'id<TAB>ID' or a section header ([tokens] or [poses]) first");
      }
      auto id = parse_file_id(raw[1]);
      if (!id) return fail(std::move(id.error()));
      source_.id = *id;
      continue;
    }

    const std::size_t wanted = section == Section::Tokens ? 2 : 3;
    if (raw.size() != wanted) {
      return fail(section == Section::Tokens
                      ? fmt::format("expected 2 tab-separated fields (token, pose), found {}", raw.size())
                      : fmt::format("expected 3 tab-separated fields (pose, my emote, other emote), found {}",
                                    raw.size()));
    }
    // Splitting came first, so an escaped tab ends up inside a field and does not divide it.
    std::vector<std::string> fields;
    for (std::string_view field : raw) {
      auto value = unescape(field);
      if (!value) return fail(std::move(value.error()));
      fields.push_back(std::move(*value));
    }

    auto& seen = section == Section::Tokens ? token_line : pose_line;
    // Keys are compared unescaped, so "a\#" and "a#" are duplicates. emplace copies the key, which
    // leaves fields[0] intact for the message and for the moves below.
    if (auto [it, fresh] = seen.emplace(fields[0], line_number); !fresh) {
      return fail(fmt::format("{} '{}' is already given on line {}", section == Section::Tokens ? "token" : "pose",
                              fields[0], it->second));
    }
    if (section == Section::Tokens) {
      PoseTableSource::Token token{std::move(fields[0]), std::move(fields[1])};
      if (auto it = token_at_.find(token.token); it != token_at_.end()) {
        // An override takes the old row's place. If one file gives x and y and the next gives x
        // again, the new x is still at 0 and y at 1.
        source_.tokens[it->second] = std::move(token);
      } else {
        // The size before the push is the new row's index, and the key must be copied before the
        // token is moved away.
        token_at_.emplace(token.token, source_.tokens.size());
        source_.tokens.push_back(std::move(token));
      }
    } else {
      PoseTableSource::Pose pose{std::move(fields[0]), std::move(fields[1]), std::move(fields[2])};
      if (auto it = pose_at_.find(pose.pose); it != pose_at_.end()) {
        source_.poses[it->second] = std::move(pose);
      } else {
        pose_at_.emplace(pose.pose, source_.poses.size());
        source_.poses.push_back(std::move(pose));
      }
    }
  }
  return {};
}

tl::expected<std::string, std::string> encode_pose_table(const PoseTableSource& source) {
  // Exactly 65535 rows in a map still pass; 65536 do not.
  if (source.tokens.size() > kMaxCount || source.poses.size() > kMaxCount) {
    return tl::make_unexpected(fmt::format("the table has {} tokens and {} poses; each map holds {} at most",
                                           source.tokens.size(), source.poses.size(), kMaxCount));
  }
  using quillmoor::dat::encode_client_text;
  quillmoor::dat::ChatPoseTableWriter writer;
  writer.set_id(source.id);
  // Rows reach the writer in source order, encoded from UTF-8 to the client's text form.
  for (const auto& t : source.tokens) writer.add_pose(encode_client_text(t.token), encode_client_text(t.pose));
  for (const auto& p : source.poses) {
    writer.add_emote(encode_client_text(p.pose), encode_client_text(p.my_emote), encode_client_text(p.other_emote));
  }
  auto table = writer.build();
  if (!table) return tl::make_unexpected(std::move(table.error()));
  return std::move(*table);
}

}  // namespace qetpack
