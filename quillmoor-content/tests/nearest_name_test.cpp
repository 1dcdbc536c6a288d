#include "quillmoor_content/nearest_name.h"

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quillmoor::content::edit_distance;
using quillmoor::content::nearest_name;
using quillmoor::content::NearestNames;

TEST(EditDistance, CountsInsertionsDeletionsAndSubstitutions) {
  EXPECT_EQ(edit_distance("", ""), 0U);
  EXPECT_EQ(edit_distance("", "abc"), 3U);
  EXPECT_EQ(edit_distance("zstd", "zstd"), 0U);
  EXPECT_EQ(edit_distance("zsdt", "zstd"), 2U);  // a swap is two edits
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3U);
  EXPECT_EQ(edit_distance("lmit", "limit"), 1U);
}

TEST(NearestName, PicksTheNearestWithinTheLimitAndTheFirstOfEquals) {
  constexpr std::array<std::string_view, 4> kNames = {"create", "check", "decode-table",
                                                      "encode-table"};
  EXPECT_EQ(nearest_name("chekc", kNames), "check");              // "create" is 4 away
  EXPECT_EQ(nearest_name("code-table", kNames), "decode-table");  // both are 2 away
  EXPECT_EQ(nearest_name("pack", kNames), std::nullopt);
  EXPECT_EQ(nearest_name("chec", kNames, 0), std::nullopt);
  EXPECT_EQ(nearest_name("anything", std::span<const std::string_view>()), std::nullopt);
}

TEST(NearestName, CaseFirstThenOneEdit) {
  const std::vector<std::string_view> names = {"Bow",  "Wave", "wave2", "Curtsy", "Café",
                                               "Doze", "Bat",  "Cat",   "Ssh",    "Ponder"};
  const std::string long_name(NearestNames::kMaxLength + 1, 'x');
  struct Case {
    std::string name;
    std::optional<std::string_view> nearest;
  } const cases[] = {
      {"Wvae", "Wave"},          // neighbours swapped
      {"wave", "Wave"},          // case alone wins over an edit ("wave2")
      {"WAVE2", "wave2"},        //
      {"Wav", "Wave"},           // deleted
      {"Bowe", "Bow"},           // inserted
      {"Dose", "Doze"},          // replaced
      {"Cafe", "Café"},          // a two-byte character is one character
      {"CAFÉ", "Café"},          // other letters differ by case as by an edit
      {"Hat", "Bat"},            // a tie goes to the name given first
      {"Sh", "Ssh"},             // deleting either of a run
      {"Pnodre", std::nullopt},  // two edits
      {"Wxyz", std::nullopt},
      {"", std::nullopt},
      {long_name, std::nullopt},
  };
  const NearestNames finder(names);
  for (const Case& c : cases) EXPECT_EQ(finder.find(c.name), c.nearest) << c.name;
  EXPECT_EQ(NearestNames(names).find("Wvae"), "Wave");
}

TEST(NearestName, LongNamesGetNoHint) {
  const std::string at_limit(NearestNames::kMaxLength, 'a');
  const std::string over = at_limit + "b";
  const std::vector<std::string_view> names = {over};
  EXPECT_EQ(NearestNames(names).find(at_limit), over);  // still one deletion away
  EXPECT_EQ(NearestNames(names).find(over + "c"), std::nullopt);
}

// Names that share a deletion but are two edits from every query ("bc" + X against Y + "bc"): a
// lookup that walked every name under a shared key took minutes for a table of 65,535 of each.
TEST(NearestName, NamesSharingAKeyByChanceCostNothing) {
  constexpr std::size_t kCount = 40000;
  const auto character = [](std::size_t k) {  // a distinct three-byte character
    auto c = static_cast<char32_t>(0x4E00 + k);
    if (c >= 0xD800) c += 0x800;  // past the surrogates
    return std::string{static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                       static_cast<char>(0x80 | (c & 0x3F))};
  };
  std::vector<std::string> poses, queries;
  for (std::size_t k = 0; k < kCount; ++k) {
    poses.push_back("bc" + character(k));
    queries.push_back(character(k) + "bc");
  }
  const std::vector<std::string_view> names(poses.begin(), poses.end());
  const auto start = std::chrono::steady_clock::now();
  const NearestNames finder(names);
  std::size_t found = 0;
  for (const std::string& query : queries) found += finder.find(query).has_value();
  found += finder.find("bc").has_value();  // yet every name is one insertion from "bc"
  EXPECT_EQ(found, 1U);
  EXPECT_EQ(finder.find("bc"), names.front());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
