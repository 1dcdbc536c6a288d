// The chat pose table as stored, and the one walk over it. Private: the decoder, the lossless
// decoder and the public visitor walk share it.
//
// id u32, then two maps, each a u16 count and a u16 word we carry but never use, then the entries.
// A token entry is two strings (token, pose name), an pose entry three (pose name, my_emote,
// other_emote). A string is a u16 length and its bytes, then padding up to a multiple of 4 from
// the table's first byte. All little-endian.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quillmoor_dat/bin_read_error.h"
#include "quillmoor_dat/binary_reader.h"
#include "quillmoor_dat/raw_chat_pose_table.h"  // RawChatPoseString

namespace quillmoor::dat::chat_pose_format {

inline constexpr std::size_t kLengthWidth = 2;
inline constexpr std::size_t kAlignment = 4;
inline constexpr std::size_t kMapHeaderSize = 4;  // count and word
inline constexpr std::size_t kMaxCount = 0xFFFF;
// The smallest an entry can be: each string a bare length padded to the alignment.
inline constexpr std::size_t kTokenEntryMin = 2 * kAlignment;
inline constexpr std::size_t kPoseEntryMin = 3 * kAlignment;
// The largest: each string its longest, padded.
inline constexpr std::size_t kStringMax = kLengthWidth + 0xFFFF + kAlignment - 1;
inline constexpr std::size_t kTokenEntryMax = 2 * kStringMax;
inline constexpr std::size_t kPoseEntryMax = 3 * kStringMax;

inline constexpr std::string_view kTableRecord = "ChatPoseTable";
inline constexpr std::string_view kEmoteRecord = "ChatEmoteData";

// Room for `count` entries, but never for more than the `remaining` bytes of the table can hold
// (less the final padding, which may be missing): a hostile count on a short table asks for little.
constexpr std::size_t backed_entries(std::size_t count, std::size_t remaining,
                                     std::size_t entry_min) noexcept {
  return std::min<std::size_t>(count, (remaining + kAlignment - 1) / entry_min + 1);
}

// A map's header as read, and how much of the table follows it.
struct MapHeader {
  std::uint16_t count;
  std::uint16_t word;
  std::size_t remaining;

  std::size_t backed(std::size_t entry_min) const noexcept {
    return backed_entries(count, remaining, entry_min);
  }
};

// The decoder's errors, frames included.
[[gnu::cold]] inline BinReadError id_error() {
  return BinReadError::eof().with_field("id", kTableRecord);
}
[[gnu::cold]] inline BinReadError token_map_error() {
  return BinReadError::eof().with_field("chat_pose_hash", kTableRecord);
}
[[gnu::cold]] inline BinReadError pose_map_error() {
  return BinReadError::eof().with_field("chat_emote_hash", kTableRecord);
}
[[gnu::cold]] inline BinReadError my_emote_error() {
  return BinReadError::eof()
      .with_field("my_emote", kEmoteRecord)
      .with_field("chat_emote_hash", kTableRecord);
}
[[gnu::cold]] inline BinReadError other_emote_error() {
  return BinReadError::eof()
      .with_field("other_emote", kEmoteRecord)
      .with_field("chat_emote_hash", kTableRecord);
}

// Reads a map's header; false when the data ends inside it.
inline bool read_header(BinaryReader& reader, MapHeader& out) noexcept {
  if (reader.remaining() < kMapHeaderSize) return false;
  const std::byte* p = reader.data().data() + reader.position();
  out.count = static_cast<std::uint16_t>(load_le(p, 2));
  out.word = static_cast<std::uint16_t>(load_le(p + 2, 2));
  reader.set_position(reader.position() + kMapHeaderSize);
  out.remaining = static_cast<std::size_t>(reader.remaining());
  return true;
}

// One string and its padding, the position moved past both. The skip never checks the end (the
// next read does), so the padding view stops at the end of the data.
inline bool read_string(BinaryReader& reader, RawChatPoseString& out) noexcept {
  const std::size_t size = reader.data().size();
  const std::uint64_t at = reader.position();
  if (at >= size || size - at < kLengthWidth) return false;
  const char* data = reinterpret_cast<const char*>(reader.data().data());
  const std::size_t start = static_cast<std::size_t>(at) + kLengthWidth;
  const std::size_t length = static_cast<std::size_t>(load_le(reader.data().data() + at, 2));
  if (length > size - start) return false;
  const std::size_t end = start + length;
  const std::size_t padded = end + chat_pose_padding_after(end);
  out.bytes = std::string_view(data + start, length);
  out.padding = std::string_view(data + end, std::min(padded, size) - end);
  reader.set_position(padded);
  return true;
}

// Walks a table from its first byte, calling `visitor` for each field as it is read:
//   id(u32), token_map(const MapHeader&), token(token, pose),
//   pose_map(const MapHeader&), pose(pose, my_emote, other_emote)
// Returns the offset where the tail starts: just after the last string, before its padding. On
// failure the visitor has seen a prefix of the fields.
//
// `ready(end)` is asked before the bytes up to `end` are read (a bound: the walk may read less,
// and `end` may pass the table's size): for a table still being written, it waits for them, and
// false ends the walk with an error that counts for nothing.
template <typename Visitor, typename Ready>
BinResult<std::size_t> walk(std::span<const std::byte> table, Visitor& visitor, Ready&& ready) {
  BinaryReader reader(table);
  const auto wait = [&](std::size_t bytes) {
    return ready(static_cast<std::size_t>(reader.position()) + bytes);
  };
  if (!wait(4)) return tl::make_unexpected(id_error());
  if (reader.remaining() < 4) return tl::make_unexpected(id_error());
  visitor.id(*reader.read_u32());

  MapHeader header{};
  if (!wait(kMapHeaderSize) || !read_header(reader, header))
    return tl::make_unexpected(token_map_error());
  visitor.token_map(header);
  for (std::uint32_t i = 0; i < header.count; ++i) {
    if (!wait(kTokenEntryMax)) return tl::make_unexpected(token_map_error());
    RawChatPoseString token, pose;
    if (!read_string(reader, token) || !read_string(reader, pose)) {
      return tl::make_unexpected(token_map_error());
    }
    visitor.token(token, pose);
  }

  if (!wait(kMapHeaderSize) || !read_header(reader, header))
    return tl::make_unexpected(pose_map_error());
  visitor.pose_map(header);
  std::size_t tail = static_cast<std::size_t>(reader.position());
  for (std::uint32_t i = 0; i < header.count; ++i) {
    if (!wait(kPoseEntryMax)) return tl::make_unexpected(pose_map_error());
    RawChatPoseString pose, my_emote, other_emote;
    if (!read_string(reader, pose)) return tl::make_unexpected(pose_map_error());
    if (!read_string(reader, my_emote)) return tl::make_unexpected(my_emote_error());
    if (!read_string(reader, other_emote)) return tl::make_unexpected(other_emote_error());
    visitor.pose(pose, my_emote, other_emote);
    tail = static_cast<std::size_t>(other_emote.bytes.data() + other_emote.bytes.size() -
                                    reinterpret_cast<const char*>(table.data()));
  }
  return tail;
}

// A walk over complete data.
template <typename Visitor>
BinResult<std::size_t> walk(std::span<const std::byte> table, Visitor& visitor) {
  return walk(table, visitor, [](std::size_t) noexcept { return true; });
}

}  // namespace quillmoor::dat::chat_pose_format
