#include "quillmoor_content/soul_emote.h"

#include <algorithm>

#include <fmt/format.h>

#include "quillmoor_content/repository.h"
#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/layered_resolver.h"

namespace quillmoor::content {
namespace {

constexpr dat::ResourceKey kChatPoseTableKey{"eor/portal", 0x0E000007};
constexpr std::string_view kChatPoseTableDescription = "chat pose table";
constexpr std::string_view kCatalogReadFailed = "failed to load chat pose table for soul emote catalog";

// string_view comparison is bytewise on unsigned values, a proper prefix first.
template <typename T, std::string_view T::*Key>
const T* find_sorted(const std::vector<T>& sorted, std::string_view key) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), key,
                             [](const T& entry, std::string_view k) { return entry.*Key < k; });
  if (it == sorted.end() || (*it).*Key != key) return nullptr;
  return &*it;
}

}  // namespace

SoulEmoteCatalog::SoulEmoteCatalog(std::vector<SoulEmoteToken> tokens, std::vector<SoulEmotePose> poses,
                                   std::shared_ptr<const dat::TextStore> texts)
    : tokens_(std::move(tokens)), poses_(std::move(poses)), texts_(std::move(texts)) {}

std::optional<SoulEmoteResolution> SoulEmoteCatalog::resolve(std::string_view token) const {
  const SoulEmoteToken* t = find_sorted<SoulEmoteToken, &SoulEmoteToken::token>(tokens_, token);
  if (t == nullptr) return std::nullopt;
  SoulEmoteResolution out{t->token, t->pose, std::nullopt, std::nullopt};
  if (const SoulEmotePose* p = find_sorted<SoulEmotePose, &SoulEmotePose::pose>(poses_, t->pose)) {
    out.my_emote = p->my_emote;
    out.other_emote = p->other_emote;
  }
  return out;
}

tl::expected<SoulEmoteCatalog, ChainError> ContentRepository::read_soul_emote_catalog() const {
  dat::ByteBuffer bytes;
  {
    const dat::LayeredResourceResolver resolver(sources_);
    if (!resolver.get_metadata_by_key(kChatPoseTableKey)) {
      return tl::make_unexpected(
          missing_asset_error(kChatPoseTableKey, kChatPoseTableDescription, origin_).context(std::string(kCatalogReadFailed)));
    }
    auto file = resolver.get_file_by_key(kChatPoseTableKey);
    if (!file) {
      return tl::make_unexpected(ChainError::from(file.error()).context(std::string(kCatalogReadFailed)));
    }
    bytes = std::move(*file);
  }

  // The table keeps the bytes as the owner of its texts; the catalog takes that owner over, so no
  // text is copied a second time.
  auto table = dat::decode_chat_pose_table(std::move(bytes));
  if (!table) {
    return tl::make_unexpected(ChainError::from(table.error())
                                   .context(fmt::format("failed to parse {}", kChatPoseTableDescription))
                                   .context(std::string(kCatalogReadFailed)));
  }

  std::vector<SoulEmoteToken> tokens;
  tokens.reserve(table->chat_pose_hash.size());
  table->chat_pose_hash.for_each(
      [&](std::string_view token, std::string_view pose) { tokens.push_back(SoulEmoteToken{token, pose}); });
  std::vector<SoulEmotePose> poses;
  poses.reserve(table->chat_emote_hash.size());
  table->chat_emote_hash.for_each([&](std::string_view pose, const dat::ChatEmoteData& data) {
    poses.push_back(SoulEmotePose{pose, data.my_emote, data.other_emote});
  });
  std::sort(tokens.begin(), tokens.end(), [](const SoulEmoteToken& a, const SoulEmoteToken& b) { return a.token < b.token; });
  std::sort(poses.begin(), poses.end(), [](const SoulEmotePose& a, const SoulEmotePose& b) { return a.pose < b.pose; });
  return SoulEmoteCatalog(std::move(tokens), std::move(poses), std::move(table->texts));
}

}  // namespace quillmoor::content
