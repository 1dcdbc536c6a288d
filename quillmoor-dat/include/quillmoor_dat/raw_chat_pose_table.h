// A chat pose table exactly as stored, for tools that must rebuild it byte for byte: entries in
// stored order with repeated keys, each string's stored bytes and padding, the ignored words and
// whatever follows the last field. Nothing is decoded.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quillmoor_dat/binary_reader.h"

namespace quillmoor::dat {

// Views into memory the caller keeps alive: the decoded table's data, or an encoder's sources.
struct RawChatPoseString {
  std::string_view bytes;  // as stored, byte-order mark included
  // The bytes between `bytes` and the next multiple of 4 from the table start, any value. Decoded:
  // as stored, shorter only where the data ends. Encoded: missing bytes are zero, extra ones
  // dropped.
  std::string_view padding;
};

struct RawChatPoseEntry {  // one entry of chat_pose_hash
  RawChatPoseString token;
  RawChatPoseString pose;
};

struct RawChatEmoteEntry {  // one entry of chat_emote_hash
  RawChatPoseString pose;
  RawChatPoseString my_emote;
  RawChatPoseString other_emote;
};

struct RawChatPoseTable {
  std::uint32_t id = 0;
  std::uint16_t pose_word = 0;            // the word after chat_pose_hash's count
  std::uint16_t emote_word = 0;           // the word after chat_emote_hash's count
  std::vector<RawChatPoseEntry> poses;    // stored order; a repeated key is a later entry
  std::vector<RawChatEmoteEntry> emotes;  // the same
  // Everything after the last field: the last string's padding (which may be cut short or hold any
  // bytes) and what follows it, or what follows chat_emote_hash's header when that map is empty.
  // An encoder writes it in place of the last string's padding; nothing means zero padding and no
  // more. A decoded table always has it.
  std::optional<std::string_view> tail;
};

// Receives a walk's fields in stored order. Derive and hide the calls you need.
struct RawChatPoseVisitor {
  void id(std::uint32_t) {}
  void pose_map(std::uint16_t /*count*/, std::uint16_t /*word*/) {}
  void pose(const RawChatPoseString& /*token*/, const RawChatPoseString& /*pose*/) {}
  void emote_map(std::uint16_t /*count*/, std::uint16_t /*word*/) {}
  void emote(const RawChatPoseString& /*pose*/, const RawChatPoseString& /*my_emote*/,
             const RawChatPoseString& /*other_emote*/) {}
};

// Walks a table from its first byte, calling `visitor` for each field as it is read, and returns
// the offset where the tail starts. Accepts exactly the tables decode_chat_pose_table accepts and
// fails with the same error and frames; on failure the visitor has seen a prefix of the fields.
template <typename Visitor>
[[nodiscard]] BinResult<std::size_t> walk_chat_pose_table(std::span<const std::byte> table,
                                                          Visitor& visitor);

// The walk collected into a RawChatPoseTable whose views point into `table`.
[[nodiscard]] BinResult<RawChatPoseTable> decode_raw_chat_pose_table(
    std::span<const std::byte> table);

// A field too long for its 16-bit length, or a map with more entries than its 16-bit count holds.
struct RawChatPoseOverflow {
  enum class Field { PoseCount, Token, Pose, EmoteCount, EmotePose, MyEmote, OtherEmote };
  Field field;
  std::size_t entry;  // index in its map; unused for the counts
  std::size_t size;   // bytes of the string, or entries of the map
  std::string message() const;
};

// The table's bytes: headers, every string with a 2-byte length and its padding, then the tail.
[[nodiscard]] tl::expected<std::string, RawChatPoseOverflow> encode_raw_chat_pose_table(
    const RawChatPoseTable& table);

namespace raw_chat_pose_detail {

// The decoder's errors, frames included; out of line so the walk stays small.
[[gnu::cold]] BinReadError id_error();
[[gnu::cold]] BinReadError pose_error();
[[gnu::cold]] BinReadError emote_error();
[[gnu::cold]] BinReadError my_emote_error();
[[gnu::cold]] BinReadError other_emote_error();

// Room for a declared count, but never for more entries than the remaining data can hold, as the
// decoder sizes its maps.
inline std::size_t backed_count(std::uint16_t declared, std::size_t remaining,
                                std::size_t entry_min) noexcept {
  return std::min<std::size_t>(declared, (remaining + 3) / entry_min + 1);
}

// Reads a count and the word after it; false when the data ends inside either.
inline bool read_header(BinaryReader& reader, std::uint16_t& count, std::uint16_t& word) noexcept {
  if (reader.remaining() < 4) return false;
  const std::byte* p = reader.data().data() + reader.position();
  count = static_cast<std::uint16_t>(std::to_integer<std::uint16_t>(p[0]) |
                                     std::to_integer<std::uint16_t>(p[1]) << 8);
  word = static_cast<std::uint16_t>(std::to_integer<std::uint16_t>(p[2]) |
                                    std::to_integer<std::uint16_t>(p[3]) << 8);
  reader.set_position(reader.position() + 4);
  return true;
}

// One string and its padding, the position moved past both: the checks of take_pstring_bytes
// (pstring.h), written out so that nothing goes through memory on the way. The skip never checks
// the end (the next read does), so the padding view stops at the end of the data.
inline bool read_string(BinaryReader& reader, RawChatPoseString& out) noexcept {
  const std::size_t size = reader.data().size();
  const std::uint64_t at = reader.position();
  if (at >= size || size - at < 2) return false;
  const char* data = reinterpret_cast<const char*>(reader.data().data());
  const std::size_t start = static_cast<std::size_t>(at) + 2;
  const std::size_t length = static_cast<unsigned char>(data[start - 2]) |
                             static_cast<std::size_t>(static_cast<unsigned char>(data[start - 1]))
                                 << 8;
  if (length > size - start) return false;
  const std::size_t end = start + length;
  const std::size_t padded = (end + 3) & ~std::size_t{3};
  out.bytes = std::string_view(data + start, length);
  out.padding = std::string_view(data + end, std::min(padded, size) - end);
  reader.set_position(padded);
  return true;
}

}  // namespace raw_chat_pose_detail

template <typename Visitor>
BinResult<std::size_t> walk_chat_pose_table(std::span<const std::byte> table, Visitor& visitor) {
  namespace d = raw_chat_pose_detail;
  BinaryReader reader(table);
  if (reader.remaining() < 4) return tl::make_unexpected(d::id_error());
  visitor.id(*reader.read_u32());

  std::uint16_t count = 0, word = 0;
  if (!d::read_header(reader, count, word)) return tl::make_unexpected(d::pose_error());
  visitor.pose_map(count, word);
  for (std::uint32_t i = 0; i < count; ++i) {
    RawChatPoseString token, pose;
    if (!d::read_string(reader, token) || !d::read_string(reader, pose)) {
      return tl::make_unexpected(d::pose_error());
    }
    visitor.pose(token, pose);
  }

  if (!d::read_header(reader, count, word)) return tl::make_unexpected(d::emote_error());
  visitor.emote_map(count, word);
  std::size_t tail = static_cast<std::size_t>(reader.position());
  for (std::uint32_t i = 0; i < count; ++i) {
    RawChatPoseString pose, my_emote, other_emote;
    if (!d::read_string(reader, pose)) return tl::make_unexpected(d::emote_error());
    if (!d::read_string(reader, my_emote)) return tl::make_unexpected(d::my_emote_error());
    if (!d::read_string(reader, other_emote)) return tl::make_unexpected(d::other_emote_error());
    visitor.emote(pose, my_emote, other_emote);
    tail = static_cast<std::size_t>(other_emote.bytes.data() + other_emote.bytes.size() -
                                    reinterpret_cast<const char*>(table.data()));
  }
  return tail;
}

}  // namespace quillmoor::dat
