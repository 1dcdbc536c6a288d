// Tokens whose pose the chat pose table lacks, which mimecat shows without emotes ("<missing>"). A
// token may name such a pose, so these are warnings, never errors.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "formats/json_out.h"
#include "quillmoor_content/chain_error.h"
#include "quillmoor_content/soul_emote.h"
#include "quillmoor_dat/byte_buffer.h"

namespace qetpack {

struct MissingPose {
  std::string token;
  std::string pose;
  std::optional<std::string> nearest;  // a pose the table has that `pose` may be a typo of
};

// Every token of `catalog` whose pose it lacks, in token order.
[[nodiscard]] std::vector<MissingPose> missing_poses(
    const quillmoor::content::SoulEmoteCatalog& catalog);
// The same for the bytes of a table, decoded as mimecat decodes them; the decoder's error when
// they do not decode.
[[nodiscard]] tl::expected<std::vector<MissingPose>, quillmoor::content::ChainError>
missing_poses_in_table(quillmoor::dat::ByteBuffer table);

// Lines beyond this many are counted in one line instead: a table may hold 65,535 tokens.
inline constexpr std::size_t kMissingPoseLines = 20;

// One line per token, each starting with `prefix`, then the count of those left out. Texts are JSON
// strings: token "hi" names pose "Wvae", which the table lacks; did you mean "Wave"?
std::string missing_pose_lines(std::span<const MissingPose> missing, std::string_view prefix);
// {"token": ..., "pose": ..., "did_you_mean": ...}, the last only when there is a nearest pose.
Json missing_pose_json(const MissingPose& missing);

}  // namespace qetpack
