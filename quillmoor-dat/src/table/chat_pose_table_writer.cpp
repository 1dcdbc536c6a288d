/*
 * Gathers a table's id, words and entries, owning a copy of each string, and passes them to the
 * raw encoder in one go. Entries come out in the order they were added, repeated keys included.
 * Nothing is measured on the way in: too many entries or an overlong string surfaces only as the
 * error of build(), which leaves the gathered entries in place.
 */
#include "quillmoor_dat/chat_pose_table_writer.h"

namespace quillmoor::dat {

ChatPoseTableWriter& ChatPoseTableWriter::set_id(std::uint32_t id) {
  id_ = id;
  return *this;
}

ChatPoseTableWriter& ChatPoseTableWriter::set_ignored_words(std::uint16_t after_token_count,
                                                            std::uint16_t after_pose_count) {
  token_word_ = after_token_count;
  pose_word_ = after_pose_count;
  return *this;
}

ChatPoseTableWriter& ChatPoseTableWriter::add_token(std::string_view token_bytes,
                                                    std::string_view pose_bytes) {
  tokens_.push_back({std::string(token_bytes), std::string(pose_bytes)});
  return *this;
}

ChatPoseTableWriter& ChatPoseTableWriter::add_pose(std::string_view pose_bytes,
                                                   std::string_view my_bytes,
                                                   std::string_view other_bytes) {
  poses_.push_back({std::string(pose_bytes), std::string(my_bytes), std::string(other_bytes)});
  return *this;
}

tl::expected<std::string, RawChatPoseOverflow> ChatPoseTableWriter::build() const {
  // No padding given and no tail: zero padding throughout, nothing after it.
  RawChatPoseTable table;
  table.id = id_;
  table.token_word = token_word_;
  table.pose_word = pose_word_;
  table.tokens.reserve(tokens_.size());
  // These entries only view the strings held in tokens_; that is enough, as the encoder returns a
  // string of its own.
  for (const Token& t : tokens_) table.tokens.push_back({{t.token, {}}, {t.pose, {}}});
  table.poses.reserve(poses_.size());
  for (const Pose& p : poses_) {
    table.poses.push_back({{p.pose, {}}, {p.my_emote, {}}, {p.other_emote, {}}});
  }
  return encode_raw_chat_pose_table(table);
}

}  // namespace quillmoor::dat
