// Builds chat pose table bytes (tests, benchmarks, sample content).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::dat {

// Texts are given as stored (already encoded, see encode_client_text) and written in insertion order,
// duplicates included. Every string gets a 2-byte length and zero padding to a multiple of 4 from the
// table start, the last one too. Each text and each map's entry count must fit 16 bits; add_pose and
// add_emote throw std::length_error otherwise, since a silently cut table would test nothing.
class ChatPoseTableWriter {
 public:
  ChatPoseTableWriter& set_id(std::uint32_t id);
  // The words after each count, which readers ignore.
  ChatPoseTableWriter& set_ignored_words(std::uint16_t after_pose_count, std::uint16_t after_emote_count);
  ChatPoseTableWriter& add_pose(std::string_view token_bytes, std::string_view pose_bytes);
  ChatPoseTableWriter& add_emote(std::string_view pose_bytes, std::string_view my_bytes,
                                 std::string_view other_bytes);

  std::string build() const;

 private:
  struct Pose {
    std::string token;
    std::string pose;
  };
  struct Emote {
    std::string pose;
    std::string my_emote;
    std::string other_emote;
  };
  std::uint32_t id_ = 0;
  std::uint16_t pose_word_ = 0;
  std::uint16_t emote_word_ = 0;
  std::vector<Pose> poses_;
  std::vector<Emote> emotes_;
};

// The stored form of UTF-8 text that decodes back to it: ASCII as is, anything else behind an
// EF BB BF mark. `utf8` must be valid UTF-8.
std::string encode_client_text(std::string_view utf8);

}  // namespace quillmoor::dat
