/*
 * Pins the not-found message, where the id 0x0E000007 keeps its leading zero as 0E000007.
 */
#include <gtest/gtest.h>

#include "quillmoor_dat/dat_error.h"

namespace quillmoor::dat {
namespace {

TEST(DatErrorText, NotFoundShowsEightHexDigits) {
  EXPECT_EQ(DatError(DatError::NotFound{0x0E000007}).message(), "File ID 0E000007 not found in provider");
}

}  // namespace
}  // namespace quillmoor::dat
