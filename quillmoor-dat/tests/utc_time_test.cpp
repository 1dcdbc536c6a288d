#include "quillmoor_dat/utc_time.h"

#include <limits>

#include <gtest/gtest.h>

namespace quillmoor::dat {
namespace {

TEST(UtcTime, GivesTheUtcCalendarOrSaysTheDateIsOutOfRange) {
  std::tm t{};
  ASSERT_TRUE(utc_time(951782400, t));  // a leap day, whatever the local time zone
  EXPECT_EQ(t.tm_year + 1900, 2000);
  EXPECT_EQ(t.tm_mon + 1, 2);
  EXPECT_EQ(t.tm_mday, 29);
  EXPECT_EQ(t.tm_hour, 0);
  EXPECT_FALSE(utc_time(std::numeric_limits<std::time_t>::max(), t));  // beyond any tm_year
}

}  // namespace
}  // namespace quillmoor::dat
