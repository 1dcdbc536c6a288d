// Builds chat pose table bytes (tests, benchmarks, sample content, the packing tool).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quillmoor_dat/client_text.h"  // encode_client_text, for the texts given here
#include "quillmoor_dat/raw_chat_pose_table.h"

namespace quillmoor::dat {

// Texts are given as stored (already encoded, see encode_client_text) and written in insertion
// order, duplicates included, by encode_raw_chat_pose_table: every string gets a 2-byte length and
// zero padding to a multiple of 4 from the table start, the last one too. A text or a map's entry
// count that does not fit 16 bits fails build(), since a silently cut table would test nothing.
class ChatPoseTableWriter {
 public:
  ChatPoseTableWriter& set_id(std::uint32_t id);
  // The words after each count, which readers ignore.
  ChatPoseTableWriter& set_ignored_words(std::uint16_t after_token_count,
                                         std::uint16_t after_pose_count);
  ChatPoseTableWriter& add_token(std::string_view token_bytes, std::string_view pose_bytes);
  ChatPoseTableWriter& add_pose(std::string_view pose_bytes, std::string_view my_bytes,
                                std::string_view other_bytes);

  // The table's bytes, or the first text or count that does not fit its field.
  [[nodiscard]] tl::expected<std::string, RawChatPoseOverflow> build() const;

 private:
  struct Token {
    std::string token;
    std::string pose;
  };
  struct Pose {
    std::string pose;
    std::string my_emote;
    std::string other_emote;
  };
  std::uint32_t id_ = 0;
  std::uint16_t token_word_ = 0;
  std::uint16_t pose_word_ = 0;
  std::vector<Token> tokens_;
  std::vector<Pose> poses_;
};

}  // namespace quillmoor::dat
