// Readable text source of a chat pose table, layered across files, and its encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

namespace qetpack {

// The game's own table carries its file id as its id.
inline constexpr std::uint32_t kDefaultTableId = 0x0E000007;

// All texts UTF-8, in the order their keys were first given.
struct PoseTableSource {
  struct Token {
    std::string token;
    std::string pose;
  };
  struct Pose {
    std::string pose;
    std::string my_emote;
    std::string other_emote;
  };
  std::uint32_t id = kDefaultTableId;
  std::vector<Token> tokens;
  std::vector<Pose> poses;
};

// Collects files in layering order: a key repeated within one file is an error, while a key that an
// earlier file gave is replaced in place, so a patch file lists only what it changes.
class PoseTableSourceBuilder {
 public:
  // `name` opens every error message: "{name}:{line}: {problem}".
  [[nodiscard]] tl::expected<void, std::string> add_file(std::string_view name, std::string_view text);
  const PoseTableSource& source() const noexcept { return source_; }

 private:
  PoseTableSource source_;
  std::unordered_map<std::string, std::size_t> token_at_;  // token -> index in source_.tokens
  std::unordered_map<std::string, std::size_t> pose_at_;   // pose -> index in source_.poses
};

// The table's bytes: every text goes through encode_client_text. Fails when a map holds more
// entries than its 16-bit count can say.
[[nodiscard]] tl::expected<std::string, std::string> encode_pose_table(const PoseTableSource& source);

}  // namespace qetpack
