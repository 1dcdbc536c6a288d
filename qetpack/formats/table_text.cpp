#include "formats/table_text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include "formats/json_out.h"
#include "formats/table_field.h"
#include "quillmoor_dat/memory_advice.h"
#include "quillmoor_dat/raw_chat_pose_table.h"
#include "quillmoor_dat/repeated_key_finder.h"

namespace qetpack {
namespace {

using quillmoor::content::ChainError;
using quillmoor::dat::BinReadError;
using quillmoor::dat::RawChatPoseString;
using quillmoor::dat::RawChatPoseVisitor;
using quillmoor::dat::RepeatedKeyFinder;

tl::unexpected<ChainError> parse_failure(const BinReadError& error) {
  return tl::make_unexpected(ChainError::from(error).context("failed to parse chat pose table"));
}

// A first walk for the JSON text: proves the table sound, takes its header values and finds the
// repeated keys.
class Shape final : public RawChatPoseVisitor {
 public:
  void id(std::uint32_t v) override { table_id = v; }
  void token_map(std::uint16_t count, std::uint16_t word, std::size_t backed) override {
    token_count = count;
    token_word = word;
    tokens.emplace(backed);
  }
  void token(const RawChatPoseString& token, const RawChatPoseString&) override {
    note(token_repeats, tokens->add(token.bytes));
  }
  void pose_map(std::uint16_t count, std::uint16_t word, std::size_t backed) override {
    tokens->finish([&](std::size_t i) { note(token_repeats, i); });
    pose_count = count;
    pose_word = word;
    poses.emplace(backed);
  }
  void pose(const RawChatPoseString& pose, const RawChatPoseString&,
            const RawChatPoseString&) override {
    note(pose_repeats, poses->add(pose.bytes));
  }
  // After a walk that succeeded.
  void finish() {
    poses->finish([&](std::size_t i) { note(pose_repeats, i); });
  }

  std::uint32_t table_id = 0;
  std::uint16_t token_count = 0, token_word = 0, pose_count = 0, pose_word = 0;
  std::optional<RepeatedKeyFinder> tokens;  // made once the count is known
  std::optional<RepeatedKeyFinder> poses;
  std::vector<bool> token_repeats;  // by entry index; shorter where the rest repeat nothing
  std::vector<bool> pose_repeats;

  static bool repeat(const std::vector<bool>& repeats, std::size_t i) {
    return i < repeats.size() && repeats[i];
  }

 private:
  static void note(std::vector<bool>& repeats, std::size_t i) {
    if (i == RepeatedKeyFinder::kNone) return;
    repeats.resize(std::max(repeats.size(), i + 1));
    repeats[i] = true;
  }
};

// Room for a text of `size` bytes that is written once, front to back. Large, it asks for huge
// pages: a 12 MB text otherwise costs some 3,000 page faults, which on a virtual machine take
// longer than writing the text itself. The advice is only advice; where it is refused nothing
// changes.
void reserve_text(std::string& out, std::size_t size) {
  out.reserve(size);
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (size < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + out.capacity()) & ~(kHugePage - 1);
  if (last > first)
    (void)quillmoor::dat::advise_pages(reinterpret_cast<void*>(first), last - first,
                                       quillmoor::dat::PageAdvice::HugePages);
}

// The padding a table gets by default after `end` bytes: zeros up to the next multiple of 4.
bool default_tail(std::string_view tail, std::size_t end) {
  return tail.size() == quillmoor::dat::chat_pose_padding_after(end) && all_zero(tail);
}

std::string_view tail_of(std::span<const std::byte> table, std::size_t end) {
  return {reinterpret_cast<const char*>(table.data()) + end, table.size() - end};
}

// Writes the text in one walk. A line goes out before its key is known to repeat an earlier one
// (that is settled a few keys later, see RepeatedKeyFinder); a repeat then gets its dup attribute
// inserted at its line's start, moving only the few lines written since.
class TsvWriter final : public RawChatPoseVisitor {
 public:
  explicit TsvWriter(std::string& out) : out_(out) {}

  void id(std::uint32_t id) override {
    fmt::format_to(std::back_inserter(out_), "id\t0x{:08X}\n", id);
  }
  void token_map(std::uint16_t, std::uint16_t word, std::size_t backed) override {
    if (word != 0) fmt::format_to(std::back_inserter(out_), "tokens-word\t0x{:04X}\n", word);
    preamble_end_ = out_.size();
    out_.append("[tokens]\n");
    keys_.emplace(backed);
  }
  void token(const RawChatPoseString& token, const RawChatPoseString& pose) override {
    line<2>({token, pose});
  }
  void pose_map(std::uint16_t count, std::uint16_t word, std::size_t backed) override {
    keys_->finish([&](std::size_t i) { mark_repeat(i); });
    pose_word_ = word;
    pose_count_ = count;
    lines_ = 0;
    out_.append("[poses]\n");
    keys_->reset(backed);
  }
  void pose(const RawChatPoseString& pose, const RawChatPoseString& my_emote,
            const RawChatPoseString& other_emote) override {
    RawChatPoseString last = other_emote;
    if (lines_ + 1 == pose_count_) last.padding = {};  // the tail line stands for it
    line<3>({pose, my_emote, last});
  }

  // After the walk: the lines that only its end could tell, in the preamble.
  void finish(std::string_view tail, std::size_t end) {
    keys_->finish([&](std::size_t i) { mark_repeat(i); });
    std::string late;
    if (pose_word_ != 0)
      fmt::format_to(std::back_inserter(late), "poses-word\t0x{:04X}\n", pose_word_);
    if (!default_tail(tail, end)) {
      late.append("tail\t");
      append_hex(late, tail);
      late.push_back('\n');
    }
    if (!late.empty()) out_.insert(preamble_end_, late);  // rare: only odd tables have either
  }

 private:
  static constexpr std::size_t kLag = RepeatedKeyFinder::kLag;

  // A field that goes out as its own bytes: printable ASCII but the backslash, zero padding. Nearly
  // every field is one, and skips the general path.
  static bool plain(const RawChatPoseString& f) {
    return tsv_plain_prefix(f.bytes) == f.bytes.size() && all_zero(f.padding);
  }

  template <std::size_t N>
  void line(const std::array<RawChatPoseString, N>& fields) {
    const RawChatPoseString& key = fields[0];
    const bool key_plain = plain(key);
    if (const std::size_t repeat = keys_->add(key.bytes, key_plain);
        repeat != RepeatedKeyFinder::kNone) {
      mark_repeat(repeat);
    }
    line_at_[lines_++ % kLag] = out_.size();
    // A first field that would start a comment, a section or a blank line takes the general path.
    if (key_plain && !key.bytes.empty() && key.bytes.front() != '#' && key.bytes.front() != '[' &&
        key.bytes.front() != ' ') {
      out_.append(key.bytes);
    } else {
      bool blank = true;
      for (const RawChatPoseString& f : fields) blank = blank && blank_field(f.bytes, f.padding);
      append_tsv_field(out_, key.bytes, key.padding,
                       {.line_start = true, .force_attributes = blank});
    }
    for (std::size_t i = 1; i < N; ++i) {
      out_.push_back('\t');
      if (plain(fields[i])) {
        out_.append(fields[i].bytes);
      } else {
        append_tsv_field(out_, fields[i].bytes, fields[i].padding, {});
      }
    }
    out_.push_back('\n');
  }

  // Gives line i (one of the last kLag) the dup attribute, merged into any it has.
  void mark_repeat(std::size_t i) {
    const std::size_t at = line_at_[i % kLag];
    const std::string_view line = std::string_view(out_).substr(at);
    std::string_view insert = "\\{dup}";
    std::size_t where = at;
    if (line.starts_with("\\{}")) {
      insert = "dup";
      where = at + 2;
    } else if (line.starts_with("\\{")) {
      insert = "dup,";
      where = at + 2;
    }
    out_.insert(where, insert);
    for (std::size_t k = i + 1; k < lines_; ++k) line_at_[k % kLag] += insert.size();
  }

  std::string& out_;
  std::size_t preamble_end_ = 0;
  std::uint16_t pose_word_ = 0;
  std::size_t pose_count_ = 0;
  std::optional<RepeatedKeyFinder> keys_;    // of the map being written
  std::size_t lines_ = 0;                    // entries written of that map
  std::array<std::size_t, kLag> line_at_{};  // where the last kLag lines start, by index % kLag
};

Json json_text(std::string_view stored) {
  std::string text;
  append_json_text(text, stored);
  return text;
}

class JsonWriter final : public RawChatPoseVisitor {
 public:
  JsonWriter(std::string& out, const Shape& shape) : out_(out), shape_(shape) {}

  void token_map(std::uint16_t, std::uint16_t, std::size_t) override {
    out_.append(",\"tokens\":[");
  }
  void token(const RawChatPoseString& token, const RawChatPoseString& pose) override {
    entry<2>(Shape::repeat(shape_.token_repeats, tokens_seen_++),
             {{{"token", token}, {"pose", pose}}});
  }
  void pose_map(std::uint16_t, std::uint16_t, std::size_t) override {
    out_.append(JsonItems::kClose);
    out_.append(",\"poses\":[");
    items_ = JsonItems();
  }
  // After the walk: the document's end.
  void finish() {
    out_.append(JsonItems::kClose);
    out_.append("}\n");
  }
  void pose(const RawChatPoseString& pose, const RawChatPoseString& my_emote,
            const RawChatPoseString& other_emote) override {
    RawChatPoseString last = other_emote;
    if (poses_seen_ + 1 == shape_.pose_count) last.padding = {};  // "tail" stands for it
    entry<3>(Shape::repeat(shape_.pose_repeats, poses_seen_++),
             {{{"pose", pose}, {"my_emote", my_emote}, {"other_emote", last}}});
  }

 private:
  struct Named {
    const char* name;
    RawChatPoseString text;
  };

  template <std::size_t N>
  void entry(bool dup, const std::array<Named, N>& fields) {
    Json e = Json::object();
    for (const Named& f : fields) e[f.name] = json_text(f.text.bytes);
    if (dup) e["dup"] = true;
    for (const Named& f : fields) {
      const StoredText s = classify_stored(f.text.bytes);
      if (!s.default_form) e[std::string(f.name) + "_encoding"] = encoding_name(s.encoding);
      if (!all_zero(f.text.padding)) {
        std::string hex;
        append_hex(hex, f.text.padding);
        e[std::string(f.name) + "_padding"] = hex;
      }
    }
    items_.append(out_, e);  // every text is valid UTF-8 by now: nothing to replace
  }

  std::string& out_;
  const Shape& shape_;
  std::size_t tokens_seen_ = 0;
  std::size_t poses_seen_ = 0;
  JsonItems items_;
};

}  // namespace

tl::expected<std::string, ChainError> table_to_tsv(std::span<const std::byte> table) {
  std::string out;
  // The text is rarely longer than the table: a tab or newline replaces each length and padding.
  reserve_text(out, table.size() + table.size() / 4 + 256);
  TsvWriter writer(out);
  const auto end = quillmoor::dat::walk_chat_pose_table(table, writer);
  if (!end) return parse_failure(end.error());
  writer.finish(tail_of(table, *end), *end);
  return out;
}

tl::expected<std::string, ChainError> table_to_json(std::span<const std::byte> table) {
  Shape shape;
  const auto end = quillmoor::dat::walk_chat_pose_table(table, shape);
  if (!end) return parse_failure(end.error());
  shape.finish();

  std::string out;
  // Member names and punctuation add some 40 bytes to each entry.
  reserve_text(out, table.size() + table.size() / 4 +
                        (shape.token_count + shape.pose_count) * std::size_t{48} + 256);
  Json head;
  head["id"] = shape.table_id;
  head["tokens_word"] = shape.token_word;
  head["poses_word"] = shape.pose_word;
  if (const std::string_view tail = tail_of(table, *end); !default_tail(tail, *end)) {
    std::string hex;
    append_hex(hex, tail);
    head["tail"] = hex;
  }
  out.push_back('{');
  append_members(out, head);
  JsonWriter writer(out, shape);
  if (auto walked = quillmoor::dat::walk_chat_pose_table(table, writer); !walked)
    return parse_failure(walked.error());
  writer.finish();
  return out;
}

}  // namespace qetpack
