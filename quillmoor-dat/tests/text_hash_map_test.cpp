#include "quillmoor_dat/internal/text_hash_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quillmoor::dat {
namespace {

// A map made without a size hint grows, and still finds every key and no others.
TEST(TextHashMapModel, GrowsAndFindsEveryKey) {
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back("k" + std::to_string(i * 7919));
  TextHashMap<int> map;
  std::map<std::string, int> model;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < keys.size(); i += round + 1) {
      map.insert_or_assign(keys[i], static_cast<int>(i) + round);
      model[keys[i]] = static_cast<int>(i) + round;
    }
  }
  ASSERT_EQ(map.size(), model.size());
  for (const auto& [k, v] : model) {
    const int* found = map.find(k);
    ASSERT_NE(found, nullptr) << k;
    EXPECT_EQ(*found, v);
  }
  EXPECT_EQ(map.find("absent"), nullptr);
  EXPECT_EQ(map.find(""), nullptr);
  EXPECT_EQ(TextHashMap<int>().find("k0"), nullptr);
}

// A batched find answers exactly as one find per key, across batch boundaries and for absent keys.
TEST(TextHashMapModel, BatchedFindMatchesSingleFinds) {
  std::vector<std::string> stored;
  for (int i = 0; i < 100; ++i) stored.push_back("pose" + std::to_string(i * 31));
  TextHashMap<int> map(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    map.insert_or_assign(stored[i], static_cast<int>(i));
  }
  std::vector<std::string> asked;  // 70 keys: more than one batch, every third one absent
  for (int i = 0; i < 70; ++i) {
    asked.push_back(i % 3 == 0 ? "absent" + std::to_string(i) : stored[i]);
  }
  const std::vector<std::string_view> keys(asked.begin(), asked.end());
  std::vector<const TextHashMap<int>::Entry*> found(keys.size());
  int touched = 0;
  map.find_batch(keys, found, [&](const TextHashMap<int>::Entry&) { ++touched; });
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(found[i], map.find_entry(keys[i])) << keys[i];
  }
  EXPECT_GE(touched, 46);  // at least every present key's entry
}

}  // namespace
}  // namespace quillmoor::dat
