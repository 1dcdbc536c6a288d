#include "quillmoor_dat/chat_pose_table_writer.h"

#include <string>

#include <gtest/gtest.h>

namespace quillmoor::dat {
namespace {

// A table that cannot say its contents fails to build instead of being cut short.
TEST(ChatPoseTableWriter, LimitsFailTheBuild) {
  const std::string longest(65535, 'x');
  EXPECT_TRUE(ChatPoseTableWriter().add_pose(longest, longest).build());
  EXPECT_EQ(ChatPoseTableWriter().add_pose("a", "b").add_emote("p", longest + "x", "o").build().error(),
            "chat pose table text of 65536 bytes is longer than 65535");

  ChatPoseTableWriter full;
  for (int i = 0; i < 65535; ++i) full.add_pose("t", "p");
  EXPECT_TRUE(full.build());
  full.add_pose("t", "p");
  EXPECT_EQ(full.build().error(), "chat pose table holds 65535 poses at most");
}

}  // namespace
}  // namespace quillmoor::dat
