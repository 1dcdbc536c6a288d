/*
 * Takes a table apart into views of its stored bytes, without decoding any text, and puts such a
 * table back together. Reading is one shared walk that reports to an adapter: one forwards to a
 * caller's visitor, the other collects entries in order. The collected views point into the input,
 * which must outlive them. Writing checks every count and length first, then appends front to
 * back, because padding is worked out from the output's size so far.
 */
#include "quillmoor_dat/raw_chat_pose_table.h"

#include <fmt/format.h>

#include "table/chat_pose_format.h"

namespace quillmoor::dat {
namespace {

namespace format = chat_pose_format;
constexpr std::size_t kMax16 = format::kMaxCount;  // what a count or a length holds

// Keeps the public visitor's calls out of line: one indirect call an entry.
class VirtualVisitor {
 public:
  explicit VirtualVisitor(RawChatPoseVisitor& to) : to_(to) {}
  void id(std::uint32_t id) { to_.id(id); }
  void token_map(const format::MapHeader& h) {
    // The visitor gets the stored count and also how many entries the remaining bytes can back,
    // which is the one to size memory by.
    to_.token_map(h.count, h.word, h.backed(format::kTokenEntryMin));
  }
  void token(const RawChatPoseString& token, const RawChatPoseString& pose) {
    to_.token(token, pose);
  }
  void pose_map(const format::MapHeader& h) {
    to_.pose_map(h.count, h.word, h.backed(format::kPoseEntryMin));
  }
  void pose(const RawChatPoseString& pose, const RawChatPoseString& my_emote,
            const RawChatPoseString& other_emote) {
    to_.pose(pose, my_emote, other_emote);
  }

 private:
  RawChatPoseVisitor& to_;
};

class Collector {
 public:
  explicit Collector(RawChatPoseTable& table) : table_(table) {}
  void id(std::uint32_t id) { table_.id = id; }
  void token_map(const format::MapHeader& h) {
    table_.token_word = h.word;
    // Reserving by the backed number keeps a large count in front of little data from claiming
    // memory for entries that cannot be there.
    table_.tokens.reserve(h.backed(format::kTokenEntryMin));
  }
  void token(const RawChatPoseString& token, const RawChatPoseString& pose) {
    // Repeated keys stay as separate entries, so encoding can write them all again.
    table_.tokens.push_back({token, pose});
  }
  void pose_map(const format::MapHeader& h) {
    table_.pose_word = h.word;
    table_.poses.reserve(h.backed(format::kPoseEntryMin));
  }
  void pose(const RawChatPoseString& pose, const RawChatPoseString& my_emote,
            const RawChatPoseString& other_emote) {
    table_.poses.push_back({pose, my_emote, other_emote});
  }

 private:
  RawChatPoseTable& table_;
};

// Low byte first whatever the host's byte order: 0x1234 goes out as 34 12.
void put_le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// The string with its length, then its padding: as given up to the next multiple of 4 from the
// table start (out[0]), zeros where the given bytes run out.
void put_string(std::string& out, const RawChatPoseString& s) {
  // The cast loses nothing because check() has already passed this string.
  put_le16(out, static_cast<std::uint16_t>(s.bytes.size()));
  out.append(s.bytes);
  // Counted from out[0], so `out` must hold the table from its very start. With 12 bytes written,
  // a 5-byte string ends at 12 + 2 + 5 = 19 and needs 1 byte of padding.
  const std::size_t needed = chat_pose_padding_after(out.size());
  // Given padding beyond what is needed is dropped: if the string now ends elsewhere than where
  // its padding was read, alignment still wins.
  const std::size_t given = std::min(needed, s.padding.size());
  out.append(s.padding.substr(0, given));
  out.append(needed - given, '\0');
}

// A length equal to the limit passes; `field` and `entry` only say where the failure was.
tl::expected<void, RawChatPoseOverflow> check(const RawChatPoseString& s,
                                              RawChatPoseOverflow::Field field, std::size_t entry) {
  if (s.bytes.size() > kMax16)
    return tl::make_unexpected(RawChatPoseOverflow{field, entry, s.bytes.size()});
  return {};
}

}  // namespace

// On success, the result is the offset where the last string ends, before its padding. On an error
// the visitor may already have received entries, so it should not treat them as a whole table.
BinResult<std::size_t> walk_chat_pose_table(std::span<const std::byte> table,
                                            RawChatPoseVisitor& visitor) {
  VirtualVisitor v(visitor);
  return format::walk(table, v);
}

BinResult<RawChatPoseTable> decode_raw_chat_pose_table(std::span<const std::byte> table) {
  RawChatPoseTable out;
  Collector collector(out);
  auto tail = format::walk(table, collector);
  if (!tail) return tl::make_unexpected(std::move(tail.error()));
  // The tail starts with the last string's padding, if there is any. It is set even when empty,
  // which differs from unset: for a last string ending at 30, an empty tail encodes to nothing
  // more, an unset one to 2 zero bytes.
  out.tail =
      std::string_view(reinterpret_cast<const char*>(table.data()) + *tail, table.size() - *tail);
  return out;
}

std::string RawChatPoseOverflow::message() const {
  switch (field) {
    case Field::TokenCount:
      return fmt::format("chat_pose_hash has {} entries; its count holds {} at most", size, kMax16);
    case Field::PoseCount:
      return fmt::format("chat_emote_hash has {} entries; its count holds {} at most", size,
                         kMax16);
    // The string fields leave the switch to share the message below, for example "chat_pose_hash
    // entry 3: value of 70000 bytes does not fit a 16-bit length".
    case Field::Token:
    case Field::TokenPose:
    case Field::Pose:
    case Field::MyEmote:
    case Field::OtherEmote:
      break;
  }
  const bool in_token_map = field == Field::Token || field == Field::TokenPose;
  const std::string_view name = field == Field::Token || field == Field::Pose ? "key"
                                : field == Field::TokenPose                   ? "value"
                                : field == Field::MyEmote                     ? "my_emote"
                                                                              : "other_emote";
  return fmt::format("{} entry {}: {} of {} bytes does not fit a 16-bit length",
                     in_token_map ? "chat_pose_hash" : "chat_emote_hash", entry, name, size);
}

tl::expected<std::string, RawChatPoseOverflow> encode_raw_chat_pose_table(
    const RawChatPoseTable& table) {
  using Field = RawChatPoseOverflow::Field;
  // Must come before the count is narrowed to 16 bits, where 65537 would be written as 1. The
  // entry index 0 is a filler that message() does not print for counts.
  if (table.tokens.size() > kMax16) {
    return tl::make_unexpected(RawChatPoseOverflow{Field::TokenCount, 0, table.tokens.size()});
  }
  if (table.poses.size() > kMax16) {
    return tl::make_unexpected(RawChatPoseOverflow{Field::PoseCount, 0, table.poses.size()});
  }
  // Every length checked before anything is written, so the size below is exact up to the tail
  // (a string takes its length, its bytes and at most 3 bytes of padding).
  constexpr std::size_t kStringMax = format::kLengthWidth + format::kAlignment - 1;
  std::size_t size = 4 + 2 * format::kMapHeaderSize + (table.tail ? table.tail->size() : 0);
  for (std::size_t i = 0; i < table.tokens.size(); ++i) {
    const RawTokenEntry& e = table.tokens[i];
    if (auto ok = check(e.token, Field::Token, i); !ok) return tl::make_unexpected(ok.error());
    if (auto ok = check(e.pose, Field::TokenPose, i); !ok) return tl::make_unexpected(ok.error());
    // An upper bound: a 3-byte token and a 2-byte pose add 3 + 2 + 2 * 5 = 15, while 8 + 4 = 12
    // bytes get written.
    size += e.token.bytes.size() + e.pose.bytes.size() + 2 * kStringMax;
  }
  for (std::size_t i = 0; i < table.poses.size(); ++i) {
    const RawPoseEntry& e = table.poses[i];
    if (auto ok = check(e.pose, Field::Pose, i); !ok) return tl::make_unexpected(ok.error());
    if (auto ok = check(e.my_emote, Field::MyEmote, i); !ok) return tl::make_unexpected(ok.error());
    if (auto ok = check(e.other_emote, Field::OtherEmote, i); !ok)
      return tl::make_unexpected(ok.error());
    size +=
        e.pose.bytes.size() + e.my_emote.bytes.size() + e.other_emote.bytes.size() + 3 * kStringMax;
  }

  std::string out;
  out.reserve(size);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(table.id >> shift));
  put_le16(out, static_cast<std::uint16_t>(table.tokens.size()));
  put_le16(out, table.token_word);
  for (const RawTokenEntry& e : table.tokens) {
    put_string(out, e.token);
    put_string(out, e.pose);
  }
  put_le16(out, static_cast<std::uint16_t>(table.poses.size()));
  put_le16(out, table.pose_word);
  for (std::size_t i = 0; i < table.poses.size(); ++i) {
    const RawPoseEntry& e = table.poses[i];
    put_string(out, e.pose);
    put_string(out, e.my_emote);
    // Only the last pose's last string is written without padding, and only if a tail is set. With
    // no poses, the tail directly follows the pose map's header.
    if (i + 1 < table.poses.size() || !table.tail) {
      put_string(out, e.other_emote);
    } else {  // the tail stands in for the last padding
      put_le16(out, static_cast<std::uint16_t>(e.other_emote.bytes.size()));
      out.append(e.other_emote.bytes);
    }
  }
  if (table.tail) out.append(*table.tail);
  return out;
}

}  // namespace quillmoor::dat
