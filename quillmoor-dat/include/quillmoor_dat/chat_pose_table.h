// The chat pose table client data file: tokens to pose names, pose names to emote texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmoor_dat/binary_reader.h"
#include "quillmoor_dat/byte_buffer.h"
#include "quillmoor_dat/fill_progress.h"

namespace quillmoor::dat {

struct ChatEmoteData {
  std::string_view my_emote;     // owned by the table's texts
  std::string_view other_emote;  // owned by the table's texts
};

// One entry of the token map.
struct ChatTokenEntry {
  std::string_view token;
  std::string_view pose;
};

// One entry of the pose map.
struct ChatPoseEntry {
  std::string_view pose;
  ChatEmoteData emotes;
};

struct ChatPoseTableOptions {
  // Bytes the caller will take from the table's memory for each token entry (ChatPoseRoom),
  // reserved with the table's own so that they need no allocation of their own.
  std::size_t room_per_token = 0;
  // Decoded texts that spill past the tables' huge pages take small pages: up to 2 MiB less for a
  // large table, for page commits that cost about 10 us each. Worth it where the decode has time
  // to spare, waiting for bytes another thread still writes.
  bool lean_texts = false;
};

struct ChatPoseTableParts;  // the decoder's

// The table's one hook into its memory: the room its decode was asked to leave
// (ChatPoseTableOptions::room_per_token), for work that lives as long as the table and should cost
// no allocation of its own, such as the catalog's token order and its sort. A take gives `n` items,
// or empty when the room left cannot hold them; the items taken last may be given back. Valid as
// long as the table (or the decode) it comes from.
class ChatPoseRoom {
 public:
  std::span<std::uint64_t> take_words(std::size_t n) noexcept;
  void give_back_words(std::size_t n) noexcept;
  std::span<std::uint32_t> take_indexes(std::size_t n) noexcept;  // 4-byte entry indexes
  void give_back_indexes(std::size_t n) noexcept;

 private:
  friend class ChatPoseTable;
  friend class ChatPoseTokens;
  explicit ChatPoseRoom(const ChatPoseTableParts& parts) noexcept : parts_(parts) {}
  const ChatPoseTableParts& parts_;
};

// The token entries of a table whose pose entries are still to be decoded: what the decode of
// bytes still arriving hands its `on_tokens` call. Indexes, views, words and room are those the
// decoded table will give (ChatPoseTable), valid for its life. Made by the decoder only, over its
// own parts.
class ChatPoseTokens {
 public:
  explicit ChatPoseTokens(const ChatPoseTableParts& parts) noexcept : parts_(parts) {}

  std::size_t token_count() const noexcept;
  ChatTokenEntry token_entry(std::size_t index) const noexcept;
  ChatPoseRoom room() noexcept { return ChatPoseRoom(parts_); }

 private:
  const ChatPoseTableParts& parts_;
};

// A decoded table. Every view it hands out points into texts it owns, which stay valid as long as
// the table (or whoever takes its parts over). Its entries never change; move-only. A key given
// twice keeps the last value.
class ChatPoseTable {
 public:
  explicit ChatPoseTable(std::unique_ptr<ChatPoseTableParts> parts) noexcept;
  ChatPoseTable(ChatPoseTable&&) noexcept;
  ChatPoseTable& operator=(ChatPoseTable&&) noexcept;
  ~ChatPoseTable();

  std::uint32_t id() const noexcept;
  std::size_t token_count() const noexcept;  // token -> pose name entries
  std::size_t pose_count() const noexcept;   // pose name -> emote texts entries

  // Exact byte comparison.
  std::optional<std::string_view> find_pose(std::string_view token) const noexcept;
  // find_pose() with the table's own view of the token.
  std::optional<ChatTokenEntry> find_token(std::string_view token) const noexcept;
  std::optional<ChatEmoteData> find_emotes(std::string_view pose) const noexcept;

  // The entries by index, 0 to count - 1, in an order that carries no meaning but never changes.
  ChatTokenEntry token_entry(std::size_t index) const noexcept;
  ChatPoseEntry pose_entry(std::size_t index) const noexcept;

  // token_entry() of each of `indexes` and find_emotes() of its pose, with the memory reads of the
  // whole batch overlapped instead of waiting on each other: for walks in an order of the caller's,
  // where the entries lie scattered. The three spans have the same size.
  void resolve_batch(std::span<const std::uint32_t> indexes, std::span<ChatTokenEntry> entries,
                     std::span<std::optional<ChatEmoteData>> emotes) const noexcept;

  // The room its decode left, for the caller to take from.
  ChatPoseRoom room() noexcept { return ChatPoseRoom(*parts_); }

  // Visit every entry once, in an order that carries no meaning.
  void for_each_token(
      const std::function<void(std::string_view token, std::string_view pose)>& visit) const;
  void for_each_pose(
      const std::function<void(std::string_view pose, const ChatEmoteData& emotes)>& visit) const;

 private:
  std::unique_ptr<ChatPoseTableParts> parts_;
};

// Decodes a table from its complete bytes, which become the texts' owner; no text is copied unless
// decoding changes it. Bytes after the table are ignored. Besides the field errors, the error may
// be the system's ENOMEM (an I/O error without frames): no memory for the decoded texts and maps.
// `on_tokens` as for the decode below: what it takes of the table's room lies before the poses'.
[[nodiscard]] BinResult<ChatPoseTable> decode_chat_pose_table(
    ByteBuffer bytes, ChatPoseTableOptions options = {},
    const std::function<void(ChatPoseTokens& tokens)>& on_tokens = {});
// decode_chat_pose_table() of the bytes another thread is writing into `bytes`, read as they
// arrive, which makes the decode overlap the writing. `bytes` is taken over once `progress` ends
// complete. When it ends otherwise the result means nothing: the fill's own error is the one to
// report, or, after abandon(), the complete bytes are to be decoded again.
//
// `on_tokens`, when given, is called on this thread once every token entry is decoded, before the
// pose entries are read: work that needs only the tokens is done while the rest still arrives.
// It is not called when the decode fails or runs out of memory first.
[[nodiscard]] BinResult<ChatPoseTable> decode_chat_pose_table(
    ByteBuffer& bytes, FillProgress& progress, ChatPoseTableOptions options = {},
    const std::function<void(ChatPoseTokens& tokens)>& on_tokens = {});
// Decodes from the reader's position, padding measured from there; texts are copied into the
// table's own store. On failure the reader is back at its starting position.
[[nodiscard]] BinResult<ChatPoseTable> read_chat_pose_table(BinaryReader& reader);

// What a table holds for one token: find_token() and find_emotes() of the decoded table, with the
// texts copied out.
struct ChatPoseLookup {
  std::string pose;
  std::optional<std::string> my_emote;  // present exactly when other_emote is
  std::optional<std::string> other_emote;
};
// The lookup of `token` in a table's complete bytes, without decoding the table: a walk that checks
// every field as the decode does, and so fails where it fails with the same error, but decodes only
// the texts it compares and keeps. Needs no memory for maps or texts beyond those it returns.
[[nodiscard]] BinResult<std::optional<ChatPoseLookup>> look_up_chat_pose_token(
    std::span<const std::byte> table, std::string_view token);
// The same of bytes another thread is writing, as decode_chat_pose_table() reads them: when the
// fill ends otherwise than complete, the result means nothing.
[[nodiscard]] BinResult<std::optional<ChatPoseLookup>> look_up_chat_pose_token(
    FillProgress& progress, std::string_view token);

}  // namespace quillmoor::dat
