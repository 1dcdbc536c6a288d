#include "table/text_hash_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quillmoor::dat {
namespace {

// A store holding copies of `keys`, with room for a map of `capacity` entries, and the refs.
struct Keys {
  TextStore store;
  std::vector<TextRef> refs;

  Keys(const std::vector<std::string>& keys, std::size_t capacity) {
    std::size_t bytes = 0;
    for (const auto& k : keys) bytes += k.size();
    EXPECT_TRUE(store.reserve(bytes + TextHashMap<int>::room_for(capacity)));
    for (const auto& k : keys) refs.push_back(store.ref(store.keep(k).value_or("")));
  }
};

// Inserting again replaces the value; every key is found with its last value, and no other key is.
TEST(TextHashMapModel, ReplacesAndFindsEveryKey) {
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back("k" + std::to_string(i * 7919));
  Keys k(keys, keys.size());
  auto map = TextHashMap<int>::in(k.store.arena(), keys.size());
  ASSERT_TRUE(map);
  std::map<std::string, int> model;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < keys.size(); i += round + 1) {
      ASSERT_TRUE(map->insert_or_assign(k.refs[i], keys[i], static_cast<int>(i) + round, k.store));
      model[keys[i]] = static_cast<int>(i) + round;
    }
  }
  ASSERT_EQ(map->size(), model.size());
  for (const auto& [key, v] : model) {
    const auto* found = map->find(key, k.store);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(found->value, v);
    EXPECT_EQ(k.store.view(found->key), key);
  }
  EXPECT_EQ(map->find("absent", k.store), nullptr);
  EXPECT_EQ(map->find("", k.store), nullptr);
  EXPECT_EQ(TextHashMap<int>().find("k0", k.store), nullptr);
}

// The room is fixed when the map is made: a key past it is refused and changes nothing, while
// replacing the value of a held key still works.
TEST(TextHashMapModel, FullMapRefusesNewKeysOnly) {
  const std::vector<std::string> keys = {"a", "b", "c"};
  Keys k(keys, 2);
  auto map = TextHashMap<int>::in(k.store.arena(), 2);
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->insert_or_assign(k.refs[0], "a", 1, k.store));
  EXPECT_TRUE(map->insert_or_assign(k.refs[1], "b", 2, k.store));
  EXPECT_FALSE(map->insert_or_assign(k.refs[2], "c", 3, k.store));
  EXPECT_TRUE(map->insert_or_assign(k.refs[0], "a", 4, k.store));
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(map->find("c", k.store), nullptr);
  EXPECT_EQ(map->find("a", k.store)->value, 4);
  // An arena without room for the arrays gives no map at all.
  TextStore small;
  ASSERT_TRUE(small.reserve(16));
  EXPECT_FALSE(TextHashMap<int>::in(small.arena(), 100));
}

// A batched find answers exactly as one find per key, across batch boundaries and for absent keys.
TEST(TextHashMapModel, BatchedFindMatchesSingleFinds) {
  std::vector<std::string> stored;
  for (int i = 0; i < 100; ++i) stored.push_back("pose" + std::to_string(i * 31));
  Keys k(stored, stored.size());
  auto map = TextHashMap<int>::in(k.store.arena(), stored.size());
  ASSERT_TRUE(map);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    ASSERT_TRUE(map->insert_or_assign(k.refs[i], stored[i], static_cast<int>(i), k.store));
  }
  std::vector<std::string> asked;  // 70 keys: more than one batch, every third one absent
  for (int i = 0; i < 70; ++i) {
    asked.push_back(i % 3 == 0 ? "absent" + std::to_string(i) : stored[i]);
  }
  const std::vector<std::string_view> keys(asked.begin(), asked.end());
  std::vector<const TextHashMap<int>::Entry*> found(keys.size());
  int touched = 0;
  map->find_batch(keys, found, k.store, [&](const TextHashMap<int>::Entry&) { ++touched; });
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(found[i], map->find(keys[i], k.store)) << keys[i];
  }
  EXPECT_GE(touched, 46);  // at least every present key's entry
}

}  // namespace
}  // namespace quillmoor::dat
