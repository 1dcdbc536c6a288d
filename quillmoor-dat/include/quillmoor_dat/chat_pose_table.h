// The chat pose table client data file: tokens to pose names, pose names to emote texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "quillmoor_dat/binary_reader.h"
#include "quillmoor_dat/byte_buffer.h"

namespace quillmoor::dat {

struct ChatEmoteData {
  std::string_view my_emote;     // owned by the table's texts
  std::string_view other_emote;  // owned by the table's texts
};

struct ChatPoseTableParts;  // quillmoor_dat/internal/chat_pose_table.h

// A decoded table. Every view it hands out points into texts it owns, which stay valid as long as
// the table (or whoever takes its parts over). Immutable; move-only. A key given twice keeps the
// last value.
class ChatPoseTable {
 public:
  explicit ChatPoseTable(std::unique_ptr<ChatPoseTableParts> parts) noexcept;
  ChatPoseTable(ChatPoseTable&&) noexcept;
  ChatPoseTable& operator=(ChatPoseTable&&) noexcept;
  ~ChatPoseTable();

  std::uint32_t id() const noexcept;
  std::size_t pose_count() const noexcept;   // token -> pose name entries
  std::size_t emote_count() const noexcept;  // pose name -> emote texts entries

  // Exact byte comparison.
  std::optional<std::string_view> find_pose(std::string_view token) const noexcept;
  std::optional<ChatEmoteData> find_emotes(std::string_view pose) const noexcept;

  // Visit every entry once, in an order that carries no meaning.
  void for_each_pose(
      const std::function<void(std::string_view token, std::string_view pose)>& visit) const;
  void for_each_emote(
      const std::function<void(std::string_view pose, const ChatEmoteData& emotes)>& visit) const;

 private:
  friend std::unique_ptr<ChatPoseTableParts> take_parts(ChatPoseTable&& table) noexcept;
  std::unique_ptr<ChatPoseTableParts> parts_;
};

// Decodes a table from its complete bytes, which become the texts' owner; no text is copied unless
// decoding changes it. Bytes after the table are ignored. Besides the field errors, the error may
// be the system's ENOMEM (an I/O error without frames): no memory for the decoded texts and maps.
[[nodiscard]] BinResult<ChatPoseTable> decode_chat_pose_table(ByteBuffer bytes);
// Decodes from the reader's position, padding measured from there; texts are copied into the
// table's own store. On failure the reader is back at its starting position.
[[nodiscard]] BinResult<ChatPoseTable> read_chat_pose_table(BinaryReader& reader);

}  // namespace quillmoor::dat
