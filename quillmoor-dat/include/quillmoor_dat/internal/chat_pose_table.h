// The parts of a chat pose table, for layers that build on it without copying its texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/internal/text_hash_map.h"
#include "quillmoor_dat/internal/text_store.h"

namespace quillmoor::dat {

struct EmoteRefs {
  TextRef my_emote;
  TextRef other_emote;
};

// Every ref in the maps points into `texts`, whose arena also holds the maps themselves.
struct ChatPoseTableParts {
  // Arena room a decode leaves for each token-map entry, for the layers that build on the table: a
  // sorted order of the tokens and the scratch of its sort, 8 bytes each.
  static constexpr std::size_t kRoomPerToken = 16;

  std::uint32_t id = 0;
  TextHashMap<TextRef> poses;     // token -> pose name
  TextHashMap<EmoteRefs> emotes;  // pose name -> emote texts
  std::shared_ptr<TextStore> texts;
};

// Takes the parts out of `table`, which is left empty and may only be destroyed or assigned to.
std::unique_ptr<ChatPoseTableParts> take_parts(ChatPoseTable&& table) noexcept;

}  // namespace quillmoor::dat
