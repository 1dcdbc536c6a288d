/*
 * Finds the tokens of a soul-emote catalog whose pose has no emotes, pairs each with a close pose
 * name from the same catalog, and renders the result as text or JSON. The byte form decodes a
 * table, builds a catalog from it and hands that to the catalog form, so both apply one test. The
 * renderers only read finished records: the text form takes them all and caps its lines, the JSON
 * form takes one.
 */
#include "missing_poses.h"

#include <utility>

#include <fmt/format.h>

#include "quillmoor_content/nearest_name.h"
#include "quillmoor_dat/chat_pose_table.h"

namespace qetpack {
namespace {

using quillmoor::content::ChainError;
using quillmoor::content::SoulEmoteCatalog;
using quillmoor::content::SoulEmoteResolution;

}  // namespace

std::vector<MissingPose> missing_poses(const SoulEmoteCatalog& catalog) {
  std::vector<MissingPose> missing;
  catalog.for_each_row(0, catalog.token_count(), [&](const SoulEmoteResolution& row) {
    // Token and pose are copied into owned strings, so the result may outlive the catalog;
    // missing_poses_in_table relies on this, since its catalog is a temporary.
    if (!row.my_emote) missing.push_back({std::string(row.token), std::string(row.pose), {}});
    return true;
  });
  // A catalog without gaps returns before the pose names are gathered for the search.
  if (missing.empty()) return missing;
  std::vector<std::string_view> poses;
  poses.reserve(catalog.pose_count());
  for (const auto& pose : catalog.poses()) poses.push_back(pose.pose);
  const quillmoor::content::NearestNames nearest(poses);
  for (MissingPose& m : missing) {
    if (const auto name = nearest.find(m.pose)) m.nearest = std::string(*name);
  }
  return missing;
}

tl::expected<std::vector<MissingPose>, ChainError> missing_poses_in_table(
    quillmoor::dat::ByteBuffer table) {
  auto decoded = quillmoor::dat::decode_chat_pose_table(std::move(table));
  if (!decoded)
    return tl::make_unexpected(
        ChainError::from(decoded.error()).context("failed to parse chat pose table"));
  return missing_poses(SoulEmoteCatalog::from_table(std::move(*decoded)));
}

std::string missing_pose_lines(std::span<const MissingPose> missing, std::string_view prefix) {
  std::string out;
  for (std::size_t i = 0; i < missing.size() && i < kMissingPoseLines; ++i) {
    const MissingPose& m = missing[i];
    fmt::format_to(std::back_inserter(out), "{}token {} names pose {}, which the table lacks",
                   prefix, json_quoted(m.token), json_quoted(m.pose));
    if (m.nearest)
      fmt::format_to(std::back_inserter(out), "; did you mean {}?", json_quoted(*m.nearest));
    out.push_back('\n');
  }
  if (missing.size() > kMissingPoseLines) {
    // With 23 records, 20 lines are followed by "3 more tokens name a pose"; with 21, by "1 more
    // token names a pose".
    const std::size_t more = missing.size() - kMissingPoseLines;
    fmt::format_to(std::back_inserter(out),
                   "{}{} more token{} name{} a pose that the table lacks\n", prefix, more,
                   more == 1 ? "" : "s", more == 1 ? "s" : "");
  }
  return out;
}

Json missing_pose_json(const MissingPose& missing) {
  Json item;
  item["token"] = missing.token;
  item["pose"] = missing.pose;
  if (missing.nearest) item["did_you_mean"] = *missing.nearest;
  return item;
}

}  // namespace qetpack
