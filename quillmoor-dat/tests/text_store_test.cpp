#include "quillmoor_dat/internal/text_store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmoor_dat/internal/client_text.h"

namespace quillmoor::dat {
namespace {

// Decoded texts share store blocks: many small changed texts stay intact next to each other.
TEST(ClientTextDecodeStore, ManyTextsKeepTheirBytes) {
  TextStore store;
  std::vector<std::string_view> views;
  for (int i = 0; i < 2000; ++i) {
    views.push_back(decode_client_text_view("\x93" + std::to_string(i) + "\x94", store));
  }
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(views[i], "\u201C" + std::to_string(i) + "\u201D");
  EXPECT_LT(store.block_count(), 3u);
}

TEST(ClientTextDecodeStore, BigTextGetsItsOwnBlock) {
  TextStore store;
  const std::string_view small = decode_client_text_view("\x93", store);
  const std::string big_in(40000, '\xE9');
  const std::string_view big = decode_client_text_view(big_in, store);
  const std::string_view after = decode_client_text_view("\x94", store);
  EXPECT_EQ(small, "\u201C");
  EXPECT_EQ(after, "\u201D");
  ASSERT_EQ(big.size(), 80000u);
  EXPECT_EQ(big.substr(0, 2), "\u00E9");
  EXPECT_EQ(big.substr(79998), "\u00E9");
}

}  // namespace
}  // namespace quillmoor::dat
