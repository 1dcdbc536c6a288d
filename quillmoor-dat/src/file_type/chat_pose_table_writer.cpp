/*
 * Builds the binary chat pose table in memory. The add calls check and copy their texts, and
 * build() then lays everything out in one string: id, pose count and word, poses, emote count and
 * word, emotes. Numbers are little-endian, and each text is a 16-bit length, its bytes and zero
 * padding to a 4-byte boundary. Since limits are enforced on adding, build() can narrow sizes and
 * counts to 16 bits without losing anything.
 */
#include "quillmoor_dat/chat_pose_table_writer.h"

#include <cstddef>
#include <limits>
#include <stdexcept>

namespace quillmoor::dat {
namespace {

constexpr std::size_t kMaxField = std::numeric_limits<std::uint16_t>::max();

void check_text(std::string_view text) {
  if (text.size() > kMaxField) throw std::length_error("chat pose table text longer than 65535 bytes");
}

void put_le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put_le32(std::string& out, std::uint32_t v) {
  put_le16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put_le16(out, static_cast<std::uint16_t>(v >> 16));
}

void put_text(std::string& out, std::string_view text) {
  put_le16(out, static_cast<std::uint16_t>(text.size()));
  out.append(text);
  // Padding follows from the whole output's size, not the text's. A 5-byte text whose length field
  // starts at offset 8 ends at 15 and gets one zero; the outer % 4 turns a padding of 4 into 0.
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

// Every check comes before the push, so a throw from one leaves the table as it was.
ChatPoseTableWriter& ChatPoseTableWriter::add_pose(std::string_view token_bytes,
                                                   std::string_view pose_bytes) {
  check_text(token_bytes);
  check_text(pose_bytes);
  if (poses_.size() >= kMaxField) throw std::length_error("chat pose table holds 65535 poses at most");
  poses_.push_back({std::string(token_bytes), std::string(pose_bytes)});
  return *this;
}

ChatPoseTableWriter& ChatPoseTableWriter::add_emote(std::string_view pose_bytes, std::string_view my_bytes,
                                                    std::string_view other_bytes) {
  check_text(pose_bytes);
  check_text(my_bytes);
  check_text(other_bytes);
  if (emotes_.size() >= kMaxField) throw std::length_error("chat pose table holds 65535 emotes at most");
  emotes_.push_back({std::string(pose_bytes), std::string(my_bytes), std::string(other_bytes)});
  return *this;
}

std::string ChatPoseTableWriter::build() const {
  // An upper bound for the reserve: 12 bytes of fixed fields, and for each text 2 of length plus
  // at most 3 of padding.
  std::size_t size = 12;
  for (const Pose& p : poses_) size += p.token.size() + p.pose.size() + 2 * 5;
  for (const Emote& e : emotes_) size += e.pose.size() + e.my_emote.size() + e.other_emote.size() + 3 * 5;
  std::string out;
  out.reserve(size);
  put_le32(out, id_);
  put_le16(out, static_cast<std::uint16_t>(poses_.size()));
  put_le16(out, pose_word_);
  for (const Pose& p : poses_) {
    put_text(out, p.token);
    put_text(out, p.pose);
  }
  put_le16(out, static_cast<std::uint16_t>(emotes_.size()));
  put_le16(out, emote_word_);
  for (const Emote& e : emotes_) {
    put_text(out, e.pose);
    put_text(out, e.my_emote);
    put_text(out, e.other_emote);
  }
  return out;
}

// Pure ASCII comes back unchanged; one byte of 0x80 or more puts the UTF-8 byte order mark in
// front, so C3 A9 becomes EF BB BF C3 A9. The cast matters where char is signed, as such bytes
// would compare as negative.
std::string encode_client_text(std::string_view utf8) {
  for (const char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::string("\xEF\xBB\xBF").append(utf8);
  }
  return std::string(utf8);
}

}  // namespace quillmoor::dat
