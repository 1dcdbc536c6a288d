// What the chat pose table that wins a mount hides of the one that would win without it. A table
// is one entry, so a patch that holds only its changed rows replaces the whole table, and the
// client then lacks every other token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/json_out.h"
#include "quillmoor_content/repository.h"

namespace qetpack {

struct HiddenRows {
  std::string winner;                           // the archive whose table wins
  std::string hidden;                           // the archive whose table would win without it
  std::uint64_t hidden_tokens = 0, tokens = 0;  // of the hidden table's distinct tokens
  std::uint64_t hidden_poses = 0, poses = 0;
};

// Nothing when fewer than two archives hold the table, one of the two does not read or decode
// (check reports that), or the winner holds every token and pose of the other.
std::optional<HiddenRows> hidden_rows(const quillmoor::content::ContentRepository& repository);

// "patch.qet's table hides 58 of base.qet's 62 tokens; ..." with what to do instead.
std::string hidden_rows_message(const HiddenRows& hidden);
// The same as members of a warning: archive, hides, hidden_tokens, tokens, hidden_poses, poses
// and message.
Json hidden_rows_json(const HiddenRows& hidden);

}  // namespace qetpack
