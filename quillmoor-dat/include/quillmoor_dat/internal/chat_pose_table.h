// The parts of a chat pose table, for layers that build on it without copying its texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/internal/text_hash_map.h"
#include "quillmoor_dat/internal/text_store.h"

namespace quillmoor::dat {

// Every view in the maps points into `texts`.
struct ChatPoseTableParts {
  std::uint32_t id = 0;
  TextHashMap<std::string_view> poses;  // token -> pose name
  TextHashMap<ChatEmoteData> emotes;    // pose name -> emote texts
  std::shared_ptr<const TextStore> texts;
};

// Takes the parts out of `table`, which is left empty and may only be destroyed or assigned to.
std::unique_ptr<ChatPoseTableParts> take_parts(ChatPoseTable&& table) noexcept;

}  // namespace quillmoor::dat
