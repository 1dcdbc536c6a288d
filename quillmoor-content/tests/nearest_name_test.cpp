#include "quillmoor_content/nearest_name.h"

#include <array>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using quillmoor::content::edit_distance;
using quillmoor::content::nearest_name;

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

}  // namespace
