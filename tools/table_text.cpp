#include "table_text.h"

#include <sys/mman.h>  // madvise

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillmoor_dat/pstring.h"  // decode_client_text_view
#include "quillmoor_dat/raw_chat_pose_table.h"
#include "quillmoor_dat/text_hash_map.h"  // hash_text
#include "quillmoor_dat/text_store.h"
#include "table_field.h"

namespace qetpack {
namespace {

using quillmoor::content::ChainError;
using quillmoor::dat::BinReadError;
using quillmoor::dat::RawChatPoseString;
using quillmoor::dat::RawChatPoseVisitor;

tl::unexpected<ChainError> parse_failure(const BinReadError& error) {
  return tl::make_unexpected(ChainError::from(error).context("failed to parse chat pose table"));
}

// Marks the keys of one map that repeat an earlier key. Two entries share a key when their texts
// decode alike, whatever their stored bytes, as in the client's own maps. Keys arrive in stored
// order; each probe is settled kAhead keys after its slot was prefetched, so the cache misses of a
// large map overlap instead of queueing.
class RepeatFinder {
 public:
  // `bound`: at most this many keys will come.
  explicit RepeatFinder(std::size_t bound)
      : slots_(std::bit_ceil(std::max<std::size_t>(16, 2 * bound)), 0), mask_(slots_.size() - 1) {
    keys_.reserve(bound);
  }

  void add(std::string_view stored) {
    // A view into the table when decoding changes nothing (nearly always), else a copy in store_.
    const std::string_view key = quillmoor::dat::decode_client_text_view(stored, store_);
    const std::uint64_t hash = quillmoor::dat::hash_text(key);
    __builtin_prefetch(&slots_[hash & mask_]);
    if (keys_.size() >= kAhead) settle(keys_.size() - kAhead);  // frees its place in hashes_
    hashes_[keys_.size() % kAhead] = hash;
    keys_.push_back(key);
    repeats_.push_back(false);
  }
  // After the last add.
  void finish() {
    for (std::size_t i = keys_.size() > kAhead ? keys_.size() - kAhead : 0; i < keys_.size(); ++i) settle(i);
  }
  bool repeat(std::size_t index) const { return repeats_[index]; }

 private:
  static constexpr std::size_t kAhead = 16;
  static constexpr std::uint32_t kIndexBits = 17;  // index + 1, up to 65,536
  static constexpr std::uint32_t kIndexMask = (1u << kIndexBits) - 1;

  void settle(std::size_t i) {
    const std::uint64_t hash = hashes_[i % kAhead];
    const std::uint32_t tag = static_cast<std::uint32_t>(hash >> (64 - (32 - kIndexBits))) << kIndexBits;
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0) {
        slots_[at] = tag | static_cast<std::uint32_t>(i + 1);
        return;
      }
      if ((slot & ~kIndexMask) == tag && keys_[(slot & kIndexMask) - 1] == keys_[i]) {
        repeats_[i] = true;
        return;
      }
    }
  }

  quillmoor::dat::TextStore store_;
  std::vector<std::uint32_t> slots_;  // 0 = empty; else a hash tag above the key's index + 1
  std::size_t mask_;
  std::vector<std::string_view> keys_;
  std::vector<bool> repeats_;
  std::array<std::uint64_t, kAhead> hashes_{};  // of the keys not settled yet, by index % kAhead
};

// The smallest an entry can be: each string is a 2-byte length padded to 4 bytes.
constexpr std::size_t kPoseEntryMin = 2 * 4;
constexpr std::size_t kEmoteEntryMin = 3 * 4;

// A first walk: proves the table sound, takes its header values and finds the repeated keys.
class Shape : public RawChatPoseVisitor {
 public:
  explicit Shape(std::size_t size) : size_(size) {}

  void id(std::uint32_t v) { table_id = v; }
  void pose_map(std::uint16_t count, std::uint16_t word) {
    pose_count = count;
    pose_word = word;
    tokens.emplace(std::min<std::size_t>(count, size_ / kPoseEntryMin + 1));  // a count may lie
  }
  void pose(const RawChatPoseString& token, const RawChatPoseString&) { tokens->add(token.bytes); }
  void emote_map(std::uint16_t count, std::uint16_t word) {
    tokens->finish();
    emote_count = count;
    emote_word = word;
    poses.emplace(std::min<std::size_t>(count, size_ / kEmoteEntryMin + 1));
  }
  void emote(const RawChatPoseString& pose, const RawChatPoseString&, const RawChatPoseString&) {
    poses->add(pose.bytes);
  }
  // After a walk that succeeded.
  void finish() { poses->finish(); }

  std::uint32_t table_id = 0;
  std::uint16_t pose_count = 0, pose_word = 0, emote_count = 0, emote_word = 0;
  std::optional<RepeatFinder> tokens;  // made once the count is known
  std::optional<RepeatFinder> poses;

 private:
  std::size_t size_;  // the table's, which bounds how many entries it can hold
};

// Room for a text of `size` bytes that is written once, front to back. Large, it asks for huge
// pages: a 12 MB text otherwise costs some 3,000 page faults, which on a virtual machine take longer
// than writing the text itself. The advice is only advice; where it is refused nothing changes.
void reserve_text(std::string& out, std::size_t size) {
  out.reserve(size);
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (size < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + out.capacity()) & ~(kHugePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// The padding a table gets by default after `end` bytes: zeros up to the next multiple of 4.
bool default_tail(std::string_view tail, std::size_t end) {
  return tail.size() == (4 - end % 4) % 4 && all_zero(tail);
}

std::string_view tail_of(std::span<const std::byte> table, std::size_t end) {
  return {reinterpret_cast<const char*>(table.data()) + end, table.size() - end};
}

class TsvWriter : public RawChatPoseVisitor {
 public:
  TsvWriter(std::string& out, const Shape& shape) : out_(out), shape_(shape) {}

  void pose_map(std::uint16_t, std::uint16_t) { out_.append("[tokens]\n"); }
  void pose(const RawChatPoseString& token, const RawChatPoseString& pose) {
    line<2>(shape_.tokens->repeat(tokens_seen_++), {token, pose});
  }
  void emote_map(std::uint16_t, std::uint16_t) { out_.append("[poses]\n"); }
  void emote(const RawChatPoseString& pose, const RawChatPoseString& my_emote, const RawChatPoseString& other_emote) {
    RawChatPoseString last = other_emote;
    if (emotes_seen_ + 1 == shape_.emote_count) last.padding = {};  // the tail line stands for it
    line<3>(shape_.poses->repeat(emotes_seen_++), {pose, my_emote, last});
  }

 private:
  template <std::size_t N>
  void line(bool dup, const std::array<RawChatPoseString, N>& fields) {
    bool blank = !dup;
    for (const RawChatPoseString& f : fields) blank = blank && blank_field(f.bytes, f.padding);
    append_tsv_field(out_, fields[0].bytes, fields[0].padding,
                     {.dup = dup, .line_start = true, .force_attributes = blank});
    for (std::size_t i = 1; i < N; ++i) {
      out_.push_back('\t');
      append_tsv_field(out_, fields[i].bytes, fields[i].padding, {});
    }
    out_.push_back('\n');
  }

  std::string& out_;
  const Shape& shape_;
  std::size_t tokens_seen_ = 0;
  std::size_t emotes_seen_ = 0;
};

nlohmann::ordered_json json_text(std::string_view stored) {
  std::string text;
  append_json_text(text, stored);
  return text;
}

class JsonWriter : public RawChatPoseVisitor {
 public:
  JsonWriter(std::string& out, const Shape& shape) : out_(out), shape_(shape) {}

  void pose_map(std::uint16_t, std::uint16_t) { out_.append(",\"tokens\":["); }
  void pose(const RawChatPoseString& token, const RawChatPoseString& pose) {
    entry<2>(shape_.tokens->repeat(tokens_seen_++), {{{"token", token}, {"pose", pose}}});
  }
  void emote_map(std::uint16_t, std::uint16_t) {
    out_.append("\n],\"poses\":[");
    first_ = true;
  }
  void emote(const RawChatPoseString& pose, const RawChatPoseString& my_emote, const RawChatPoseString& other_emote) {
    RawChatPoseString last = other_emote;
    if (emotes_seen_ + 1 == shape_.emote_count) last.padding = {};  // "tail" stands for it
    entry<3>(shape_.poses->repeat(emotes_seen_++), {{{"pose", pose}, {"my_emote", my_emote}, {"other_emote", last}}});
  }

 private:
  struct Named {
    const char* name;
    RawChatPoseString text;
  };

  template <std::size_t N>
  void entry(bool dup, const std::array<Named, N>& fields) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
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
    out_.append(first_ ? "\n" : ",\n");
    first_ = false;
    // Every text is valid UTF-8 by now, so the handler never has anything to replace.
    out_.append(e.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }

  std::string& out_;
  const Shape& shape_;
  std::size_t tokens_seen_ = 0;
  std::size_t emotes_seen_ = 0;
  bool first_ = true;
};

}  // namespace

tl::expected<std::string, ChainError> table_to_tsv(std::span<const std::byte> table) {
  // The preamble names the tail, and a line its key's repeat, known only from a first walk.
  Shape shape(table.size());
  const auto end = quillmoor::dat::walk_chat_pose_table(table, shape);
  if (!end) return parse_failure(end.error());
  shape.finish();

  std::string out;
  // The text is rarely longer than the table: a tab or newline replaces each length and padding.
  reserve_text(out, table.size() + table.size() / 4 + 256);
  fmt::format_to(std::back_inserter(out), "id\t0x{:08X}\n", shape.table_id);
  if (shape.pose_word != 0) fmt::format_to(std::back_inserter(out), "tokens-word\t0x{:04X}\n", shape.pose_word);
  if (shape.emote_word != 0) fmt::format_to(std::back_inserter(out), "poses-word\t0x{:04X}\n", shape.emote_word);
  if (const std::string_view tail = tail_of(table, *end); !default_tail(tail, *end)) {
    out.append("tail\t");
    append_hex(out, tail);
    out.push_back('\n');
  }
  TsvWriter writer(out, shape);
  if (auto walked = quillmoor::dat::walk_chat_pose_table(table, writer); !walked) return parse_failure(walked.error());
  return out;
}

tl::expected<std::string, ChainError> table_to_json(std::span<const std::byte> table) {
  Shape shape(table.size());
  const auto end = quillmoor::dat::walk_chat_pose_table(table, shape);
  if (!end) return parse_failure(end.error());
  shape.finish();

  std::string out;
  // Member names and punctuation add some 40 bytes to each entry.
  reserve_text(out, table.size() + table.size() / 4 + (shape.pose_count + shape.emote_count) * std::size_t{48} + 256);
  fmt::format_to(std::back_inserter(out), "{{\"id\":{},\"tokens_word\":{},\"poses_word\":{}", shape.table_id,
                 shape.pose_word, shape.emote_word);
  if (const std::string_view tail = tail_of(table, *end); !default_tail(tail, *end)) {
    out.append(",\"tail\":\"");
    append_hex(out, tail);
    out.push_back('"');
  }
  JsonWriter writer(out, shape);
  if (auto walked = quillmoor::dat::walk_chat_pose_table(table, writer); !walked) return parse_failure(walked.error());
  out.append("\n]}\n");
  return out;
}

}  // namespace qetpack
