// The chat pose table client data file: tokens to pose names, pose names to emote texts.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "quillmoor_dat/binary_reader.h"
#include "quillmoor_dat/byte_buffer.h"
#include "quillmoor_dat/text_hash_map.h"
#include "quillmoor_dat/text_store.h"

namespace quillmoor::dat {

struct ChatEmoteData {
  std::string_view my_emote;     // owned by the table's text store
  std::string_view other_emote;  // owned by the table's text store
};

// Every view in the maps points into `texts`, which the table shares with whoever takes its texts.
struct ChatPoseTable {
  std::uint32_t id = 0;
  TextHashMap<std::string_view> chat_pose_hash;  // token -> pose name
  TextHashMap<ChatEmoteData> chat_emote_hash;    // pose name -> emote texts
  std::shared_ptr<const TextStore> texts;
};

// Decodes a table from its complete bytes, which become the texts' owner; no text is copied unless
// decoding changes it. Bytes after the table are ignored.
[[nodiscard]] BinResult<ChatPoseTable> decode_chat_pose_table(ByteBuffer bytes);
// Decodes from the reader's position, padding measured from there; texts are copied into the
// table's own store. On failure the reader is back at its starting position.
[[nodiscard]] BinResult<ChatPoseTable> read_chat_pose_table(BinaryReader& reader);

}  // namespace quillmoor::dat
