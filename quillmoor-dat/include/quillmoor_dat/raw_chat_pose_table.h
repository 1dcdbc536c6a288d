// A chat pose table exactly as stored, for tools that must rebuild it byte for byte: entries in
// stored order with repeated keys, each string's stored bytes and padding, the ignored words and
// whatever follows the last field. Nothing is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quillmoor_dat/bin_read_error.h"

namespace quillmoor::dat {

// Views into memory the caller keeps alive: the decoded table's data, or an encoder's sources.
struct RawChatPoseString {
  std::string_view bytes;  // as stored, byte-order mark included
  // The bytes between `bytes` and the next multiple of 4 from the table start, any value. Decoded:
  // as stored, shorter only where the data ends. Encoded: missing bytes are zero, extra ones
  // dropped.
  std::string_view padding;
};

struct RawTokenEntry {  // one entry of chat_pose_hash
  RawChatPoseString token;
  RawChatPoseString pose;
};

struct RawPoseEntry {  // one entry of chat_emote_hash
  RawChatPoseString pose;
  RawChatPoseString my_emote;
  RawChatPoseString other_emote;
};

struct RawChatPoseTable {
  std::uint32_t id = 0;
  std::uint16_t token_word = 0;           // the word after chat_pose_hash's count
  std::uint16_t pose_word = 0;            // the word after chat_emote_hash's count
  std::vector<RawTokenEntry> tokens;      // stored order; a repeated key is a later entry
  std::vector<RawPoseEntry> poses;        // the same
  // Everything after the last field: the last string's padding (which may be cut short or hold any
  // bytes) and what follows it, or what follows chat_emote_hash's header when that map is empty.
  // An encoder writes it in place of the last string's padding; nothing means zero padding and no
  // more. A decoded table always has it.
  std::optional<std::string_view> tail;
};

// Receives a walk's fields in stored order. Derive and override the calls you need.
class RawChatPoseVisitor {
 public:
  virtual ~RawChatPoseVisitor() = default;
  virtual void id(std::uint32_t /*id*/) {}
  // `backed`: the most entries the rest of the table can hold, at most `count`; size containers by
  // it, never by the count, which may lie.
  virtual void token_map(std::uint16_t /*count*/, std::uint16_t /*word*/, std::size_t /*backed*/) {}
  virtual void token(const RawChatPoseString& /*token*/, const RawChatPoseString& /*pose*/) {}
  virtual void pose_map(std::uint16_t /*count*/, std::uint16_t /*word*/, std::size_t /*backed*/) {}
  virtual void pose(const RawChatPoseString& /*pose*/, const RawChatPoseString& /*my_emote*/,
                    const RawChatPoseString& /*other_emote*/) {}
};

// Walks a table from its first byte, calling `visitor` for each field as it is read, and returns
// the offset where the tail starts. Accepts exactly the tables decode_chat_pose_table accepts and
// fails with the same error and frames; on failure the visitor has seen a prefix of the fields.
[[nodiscard]] BinResult<std::size_t> walk_chat_pose_table(std::span<const std::byte> table,
                                                          RawChatPoseVisitor& visitor);

// The zero padding that follows a string ending `end` bytes from the table's first byte: what a
// table holds when nothing odd was stored there.
constexpr std::size_t chat_pose_padding_after(std::size_t end) noexcept {
  return (4 - end % 4) % 4;
}

// The walk collected into a RawChatPoseTable whose views point into `table`.
[[nodiscard]] BinResult<RawChatPoseTable> decode_raw_chat_pose_table(
    std::span<const std::byte> table);

// A field too long for its 16-bit length, or a map with more entries than its 16-bit count holds.
struct RawChatPoseOverflow {
  enum class Field { TokenCount, Token, TokenPose, PoseCount, Pose, MyEmote, OtherEmote };
  Field field;
  std::size_t entry;  // index in its map; unused for the counts
  std::size_t size;   // bytes of the string, or entries of the map
  std::string message() const;
};

// The table's bytes: headers, every string with a 2-byte length and its padding, then the tail.
[[nodiscard]] tl::expected<std::string, RawChatPoseOverflow> encode_raw_chat_pose_table(
    const RawChatPoseTable& table);

}  // namespace quillmoor::dat
