#include "quillmoor_dat/chat_pose_table_writer.h"

#include <string>

#include <gtest/gtest.h>

namespace quillmoor::dat {
namespace {

// A table that cannot say its contents fails to build instead of being cut short.
TEST(ChatPoseTableWriter, LimitsFailTheBuild) {
  const std::string longest(65535, 'x');
  EXPECT_TRUE(ChatPoseTableWriter().add_token(longest, longest).build());
  EXPECT_EQ(ChatPoseTableWriter()
                .add_token("a", "b")
                .add_pose("p", longest + "x", "o")
                .build()
                .error()
                .message(),
            "chat_emote_hash entry 0: my_emote of 65536 bytes does not fit a 16-bit length");

  ChatPoseTableWriter full;
  for (int i = 0; i < 65535; ++i) full.add_token("t", "p");
  EXPECT_TRUE(full.build());
  full.add_token("t", "p");
  EXPECT_EQ(full.build().error().message(),
            "chat_pose_hash has 65536 entries; its count holds 65535 at most");
}

}  // namespace
}  // namespace quillmoor::dat
