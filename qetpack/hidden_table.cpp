/*
 * Works out which tokens and poses a mount loses because the winning chat pose table replaces the
 * next one whole, and words the result as a warning in text or JSON. hidden_rows asks the resolver
 * for the winner twice, the second time with the first winner's archive taken out, decodes both
 * tables and counts distinct keys that only the hidden one has. Its HiddenRows then feeds
 * hidden_rows_message, whose sentence hidden_rows_json carries beside the raw counts.
 */
#include "hidden_table.h"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "qetpack_io.h"
#include "quillmoor_content/soul_emote.h"
#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/layered_resolver.h"

namespace qetpack {
namespace {

using quillmoor::content::ContentRepository;
using quillmoor::content::SoulEmoteCatalog;

// Every failure on the way, from a missing entry to bytes that do not decode, ends as nullopt with
// its reason dropped, so the caller can only tell that there is no catalog.
std::optional<SoulEmoteCatalog> catalog_of(const quillmoor::dat::QetReader& reader) {
  auto entry = reader.find_entry(quillmoor::content::kChatPoseTableKey);
  if (!entry) return std::nullopt;
  auto bytes = reader.read_entry(*entry);
  if (!bytes) return std::nullopt;
  auto table = quillmoor::dat::decode_chat_pose_table(std::move(*bytes));
  if (!table) return std::nullopt;
  return SoulEmoteCatalog::from_table(std::move(*table));
}

// Of the distinct `keys` of the hidden side, how many `kept` lacks.
template <typename Rows, typename Key>
std::pair<std::uint64_t, std::uint64_t> lacking(const Rows& hidden, const Rows& kept, Key key) {
  std::set<std::string_view> have, seen;
  for (const auto& row : kept) have.insert(key(row));
  std::uint64_t lacked = 0;
  for (const auto& row : hidden) {
    // insert reports true for a key's first row only, so repeats count once: hidden keys a, a, b
    // over a kept b give 1 lacking of 2.
    if (seen.insert(key(row)).second && !have.contains(key(row))) ++lacked;
  }
  return {lacked, seen.size()};
}

std::string file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return shown_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::optional<HiddenRows> hidden_rows(const ContentRepository& repository) {
  const auto& archives = repository.archives();
  const auto& key = quillmoor::content::kChatPoseTableKey;
  const auto winner = quillmoor::dat::LayeredResourceResolver(repository.sources()).winner(key);
  if (!winner) return std::nullopt;
  // The table that would win without the winner's archive.
  std::vector<quillmoor::dat::SourceHandle> others = repository.sources();
  // The winner is an index into sources() and also indexes archives(), so both lists must keep the
  // same order.
  others.erase(others.begin() + static_cast<std::ptrdiff_t>(*winner));
  auto next = quillmoor::dat::LayeredResourceResolver(std::move(others)).winner(key);
  if (!next) return std::nullopt;
  // Turns the index in the shortened list back into one of the full list: with winner 1 erased
  // from 0, 1, 2, a next of 1 means archive 2, while 0 stays 0.
  if (*next >= *winner) ++*next;
  const auto kept = catalog_of(*archives[*winner].reader);
  const auto hidden = catalog_of(*archives[*next].reader);
  if (!kept || !hidden) return std::nullopt;
  HiddenRows out{archives[*winner].path, archives[*next].path};
  std::tie(out.hidden_tokens, out.tokens) =
      lacking(hidden->tokens(), kept->tokens(), [](const auto& t) { return t.token; });
  std::tie(out.hidden_poses, out.poses) =
      lacking(hidden->poses(), kept->poses(), [](const auto& p) { return p.pose; });
  // A winner that repeats every row of the other table hides nothing, so there is no warning.
  if (out.hidden_tokens == 0 && out.hidden_poses == 0) return std::nullopt;
  return out;
}

namespace {

// `word` as the shell takes it back: quoted when it holds more than the characters of a plain path.
std::string shell_word(const std::string& word) {
  constexpr std::string_view plain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@%=";
  if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) return word;
  std::string quoted = "\"";
  for (const char c : word) {
    // These four keep a meaning inside double quotes, so a$b comes out as "a\$b".
    if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace

std::string hidden_rows_message(const HiddenRows& h) {
  std::string what;
  const std::string tokens =
      fmt::format("{} of {}'s {} tokens", h.hidden_tokens, file_name(h.hidden), h.tokens);
  if (h.hidden_tokens != 0 && h.hidden_poses != 0) {
    what = fmt::format("{} and {} of its {} poses", tokens, h.hidden_poses, h.poses);
  } else if (h.hidden_tokens != 0) {
    what = tokens;
  } else {
    // Here only poses are hidden, since hidden_rows returns nothing when both counts are 0.
    what = fmt::format("{} of {}'s {} poses", h.hidden_poses, file_name(h.hidden), h.poses);
  }
  const std::string base = shell_word(shown_name(h.hidden));
  return fmt::format(
      "{}'s table hides {}; a table replaces the whole table: start from 'qetpack decode-table "
      "{}', or layer a patch on it with 'qetpack encode-table -o TABLE {} PATCH.tsv'",
      file_name(h.winner), what, base, base);
}

Json hidden_rows_json(const HiddenRows& h) {
  Json item;
  set_name(item, "archive", h.winner);
  set_name(item, "hides", h.hidden);
  item["hidden_tokens"] = h.hidden_tokens;
  item["tokens"] = h.tokens;
  item["hidden_poses"] = h.hidden_poses;
  item["poses"] = h.poses;
  item["message"] = hidden_rows_message(h);
  return item;
}

}  // namespace qetpack
