// Builds chat pose table bytes (tests, benchmarks, sample content, the packing tool).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quillmoor_dat/client_text.h"  // encode_client_text, for the texts given here

namespace quillmoor::dat {

// Texts are given as stored (already encoded, see encode_client_text) and written in insertion
// order, duplicates included. Every string gets a 2-byte length and zero padding to a multiple of 4
// from the table start, the last one too. Each text and each map's entry count must fit 16 bits:
// the first text or entry that does not is remembered and build() fails with it, since a silently
// cut table would test nothing.
class ChatPoseTableWriter {
 public:
  ChatPoseTableWriter& set_id(std::uint32_t id);
  // The words after each count, which readers ignore.
  ChatPoseTableWriter& set_ignored_words(std::uint16_t after_pose_count,
                                         std::uint16_t after_emote_count);
  ChatPoseTableWriter& add_pose(std::string_view token_bytes, std::string_view pose_bytes);
  ChatPoseTableWriter& add_emote(std::string_view pose_bytes, std::string_view my_bytes,
                                 std::string_view other_bytes);

  // The table's bytes, or why they cannot be written.
  [[nodiscard]] tl::expected<std::string, std::string> build() const;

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
  // The first limit broken, if any; nothing is added after it.
  bool admit(std::initializer_list<std::string_view> texts, std::size_t entries,
             std::string_view map);

  std::uint32_t id_ = 0;
  std::uint16_t pose_word_ = 0;
  std::uint16_t emote_word_ = 0;
  std::vector<Pose> poses_;
  std::vector<Emote> emotes_;
  std::optional<std::string> error_;
};

}  // namespace quillmoor::dat
