// Readable text source of a chat pose table, layered across files, and its encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

namespace qetpack {

// The game's own table carries its file id as its id.
inline constexpr std::uint32_t kDefaultTableId = 0x0E000007;

// Entries in table order: keys first given keep their place, a repeat marked dup is a later entry.
struct PoseTableSource {
  // One string as it will be stored.
  struct Text {
    std::string stored;   // byte-order mark included
    std::string padding;  // the bytes after it up to a multiple of 4; empty means zeros
  };
  struct Origin {
    std::size_t file;  // index in `files`
    std::size_t line;
  };
  struct Token {
    Text token;
    Text pose;
    Origin origin;
  };
  struct Pose {
    Text pose;
    Text my_emote;
    Text other_emote;
    Origin origin;
  };
  std::uint32_t id = kDefaultTableId;
  std::uint16_t tokens_word = 0;  // the word after each map's count, which readers ignore
  std::uint16_t poses_word = 0;
  std::optional<std::string> tail;  // in place of the last string's padding; nothing means zeros
  std::vector<Token> tokens;
  std::vector<Pose> poses;
  std::vector<std::string> files;  // the names given to add_file, for messages
};

// Collects files in layering order: a key repeated within one file is an error unless marked dup,
// while a key that an earlier file gave is replaced in place, so a patch file lists only what it
// changes. Keys are compared as the client decodes them.
class PoseTableSourceBuilder {
 public:
  // `name` opens every error message: "{name}:{line}: {problem}". A leading UTF-8 byte-order mark
  // is skipped.
  [[nodiscard]] tl::expected<void, std::string> add_file(std::string_view name,
                                                         std::string_view text);
  const PoseTableSource& source() const noexcept { return source_; }

 private:
  struct KeyPlace {
    std::size_t index;  // of the key's last entry
    std::size_t file;   // that gave the key first, or replaced it last
    std::size_t line;   // in that file
  };
  PoseTableSource source_;
  std::unordered_map<std::string, KeyPlace> token_at_;  // by the decoded token
  std::unordered_map<std::string, KeyPlace> pose_at_;   // by the decoded pose name
};

// The table's bytes. Fails when a text or a map is too long for its 16-bit length or count.
[[nodiscard]] tl::expected<std::string, std::string> encode_pose_table(
    const PoseTableSource& source);

}  // namespace qetpack
