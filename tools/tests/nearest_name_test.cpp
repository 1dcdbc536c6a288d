#include "nearest_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qetpack {
namespace {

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
  EXPECT_EQ(nearest_name("Wvae", names), "Wave");
}

TEST(NearestName, LongNamesGetNoHint) {
  const std::string at_limit(NearestNames::kMaxLength, 'a');
  const std::string over = at_limit + "b";
  const std::vector<std::string_view> names = {over};
  EXPECT_EQ(NearestNames(names).find(at_limit), over);  // still one deletion away
  EXPECT_EQ(NearestNames(names).find(over + "c"), std::nullopt);
}

}  // namespace
}  // namespace qetpack
