/*
 * Lists of keys are fed to the finder one by one, and the indices it reports must be those of the
 * later copies, in order. Keys count as equal when their decoded texts are equal, even if the
 * bytes differ. Answers may come late, so a run is complete only after finish(), and reset() must
 * come before the finder takes another list.
 */
#include "quillmoor_dat/repeated_key_finder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmoor::dat {
namespace {

// Every repeat, in order, whether add() or finish() reported it.
std::vector<std::size_t> repeats(RepeatedKeyFinder& finder, const std::vector<std::string>& keys) {
  std::vector<std::size_t> found;
  for (const std::string& key : keys) {
    // The index returned need not be that of the key just added, so it is recorded as given; kNone
    // means there is nothing to report yet.
    if (const std::size_t i = finder.add(key); i != RepeatedKeyFinder::kNone) found.push_back(i);
  }
  finder.finish([&](std::size_t i) { found.push_back(i); });
  return found;
}

// Distinct ASCII keys, with the copies of `copies` (index, earlier index) put in place.
std::vector<std::string> numbered(std::size_t n,
                                  std::vector<std::pair<std::size_t, std::size_t>> copies) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) keys.push_back("key" + std::to_string(i));
  // Copies are made in the order given, so a pair sees the changes of the pairs before it.
  for (const auto& [at, of] : copies) keys[at] = keys[of];
  return keys;
}

TEST(RepeatedKeyFinder, FindsKeysThatDecodeAlike) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::size_t> repeats;
  };
  // The mark at the front decides how a key is read. With a UTF-8 mark, the invalid bytes FF and
  // FE both become the replacement character and match; the third key spells that character in
  // UTF-8 but has no mark, so it stays different.
  const Case cases[] = {
      {"SameBytes", {"wave", "bow", "wave", "wave"}, {2, 3}},
      {"OneTextInEveryEncoding",
       {"caf\xE9",
        "\xEF\xBB\xBF"
        "caf\xC3\xA9",
        std::string("\xFF\xFE"
                    "c\0a\0f\0\xE9\0",
                    10),
        std::string("\xFE\xFF\0c\0a\0f\0\xE9", 10), "cafe"},
       {1, 2, 3}},
      {"EmptyTexts", {"", "\xEF\xBB\xBF", "\xFF\xFE", " "}, {1, 2}},
      {"ReplacedBytesAreOneText", {"\xEF\xBB\xBF\xFF", "\xEF\xBB\xBF\xFE", "\xEF\xBF\xBD"}, {1}},
      // Beyond the lag, so that add() answers some and finish() the rest.
      {"ManyKeys", numbered(60, {{3, 0}, {20, 19}, {40, 2}, {59, 58}}), {3, 20, 40, 59}},
  };
  for (const Case& c : cases) {
    RepeatedKeyFinder finder(c.keys.size());
    EXPECT_EQ(repeats(finder, c.keys), c.repeats) << c.name;
  }
}

TEST(RepeatedKeyFinder, ResetForgetsTheLastMap) {
  const std::vector<std::string> keys = numbered(40, {{35, 1}});
  RepeatedKeyFinder finder(keys.size());
  EXPECT_EQ(repeats(finder, keys), std::vector<std::size_t>{35});
  finder.reset(keys.size());
  EXPECT_EQ(repeats(finder, keys), std::vector<std::size_t>{35});
  // "key1" was in both earlier runs, so anything kept from them would show up here as a repeat.
  finder.reset(1);
  EXPECT_EQ(repeats(finder, {"key1"}), std::vector<std::size_t>{});
}

}  // namespace
}  // namespace quillmoor::dat
