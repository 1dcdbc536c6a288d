/*
 * Collects poses and emotes as raw bytes, then serialises them in the order added: id, pose count
 * and its word, poses, emote count and its word, emotes. Each add goes through admit, which stores
 * the first refusal in error_. From then on adds are dropped and build returns that message
 * instead of a table, so callers can chain calls and check once. Duplicates are kept.
 */
#include "quillmoor_dat/chat_pose_table_writer.h"

#include <cstddef>
#include <limits>

#include <fmt/format.h>

#include "quillmoor_dat/internal/endian.h"

namespace quillmoor::dat {
namespace {

constexpr std::size_t kMaxField = std::numeric_limits<std::uint16_t>::max();

void put_text(std::string& out, std::string_view text) {
  append_le(out, text.size(), 2);
  out.append(text);
  // The outer % 4 turns a padding of 4 into none. Starting at size 8, "abc" adds 2 + 3 bytes to
  // reach 13, then 3 zeros to reach 16.
  out.append((4 - out.size() % 4) % 4, '\0');  // the table starts at out[0]
}

}  // namespace

ChatPoseTableWriter& ChatPoseTableWriter::set_id(std::uint32_t id) {
  id_ = id;
  return *this;
}

ChatPoseTableWriter& ChatPoseTableWriter::set_ignored_words(std::uint16_t after_pose_count,
                                                            std::uint16_t after_emote_count) {
  pose_word_ = after_pose_count;
  emote_word_ = after_emote_count;
  return *this;
}

// Lengths and counts are written in 2 bytes, so larger values are refused before anything is
// stored.
bool ChatPoseTableWriter::admit(std::initializer_list<std::string_view> texts, std::size_t entries,
                                std::string_view map) {
  if (error_) return false;
  for (const std::string_view text : texts) {
    if (text.size() > kMaxField) {
      error_ =
          fmt::format("chat pose table text of {} bytes is longer than {}", text.size(), kMaxField);
      return false;
    }
  }
  // entries is the count before the add: 65534 admits one more, 65535 is refused.
  if (entries >= kMaxField) {
    error_ = fmt::format("chat pose table holds {} {} at most", kMaxField, map);
    return false;
  }
  return true;
}

ChatPoseTableWriter& ChatPoseTableWriter::add_pose(std::string_view token_bytes,
                                                   std::string_view pose_bytes) {
  if (admit({token_bytes, pose_bytes}, poses_.size(), "poses")) {
    poses_.push_back({std::string(token_bytes), std::string(pose_bytes)});
  }
  return *this;
}

ChatPoseTableWriter& ChatPoseTableWriter::add_emote(std::string_view pose_bytes,
                                                    std::string_view my_bytes,
                                                    std::string_view other_bytes) {
  if (admit({pose_bytes, my_bytes, other_bytes}, emotes_.size(), "emotes")) {
    emotes_.push_back({std::string(pose_bytes), std::string(my_bytes), std::string(other_bytes)});
  }
  return *this;
}

tl::expected<std::string, std::string> ChatPoseTableWriter::build() const {
  if (error_) return tl::make_unexpected(*error_);
  // An upper bound for the reserve: 4 for the id and 4 for each count with its word, then per text
  // a 2-byte length and up to 3 bytes of padding.
  std::size_t size = 12;
  for (const Pose& p : poses_) size += p.token.size() + p.pose.size() + 2 * 5;
  for (const Emote& e : emotes_) {
    size += e.pose.size() + e.my_emote.size() + e.other_emote.size() + 3 * 5;
  }
  std::string out;
  out.reserve(size);
  append_le(out, id_, 4);
  append_le(out, poses_.size(), 2);
  append_le(out, pose_word_, 2);
  for (const Pose& p : poses_) {
    put_text(out, p.token);
    put_text(out, p.pose);
  }
  append_le(out, emotes_.size(), 2);
  append_le(out, emote_word_, 2);
  for (const Emote& e : emotes_) {
    put_text(out, e.pose);
    put_text(out, e.my_emote);
    put_text(out, e.other_emote);
  }
  return out;
}

}  // namespace quillmoor::dat
