// Decoded chat pose tables made from rows of text, for tests that need a table or a catalog.
#pragma once

#include <string_view>
#include <vector>

#include "quillmoor_dat/chat_pose_table.h"

namespace quillmoor::testing {

struct TokenRow {
  std::string_view token;
  std::string_view pose;
};

struct PoseRow {
  std::string_view pose;
  std::string_view my_emote;
  std::string_view other_emote;
};

// The rows in the order given, each text UTF-8 and stored in the form that decodes back to it.
// Throws std::runtime_error when a text or a map does not fit the format.
dat::ChatPoseTable pose_table(const std::vector<TokenRow>& tokens,
                              const std::vector<PoseRow>& poses,
                              dat::ChatPoseTableOptions options = {});

}  // namespace quillmoor::testing
