/*
 * Pins the exact text format_error_report makes of a ChainError: the outermost message first, then
 * the causes from the outside in, each context() call wrapping what was there before.
 */
#include "quillmoor_content/chain_error.h"

#include <gtest/gtest.h>

namespace quillmoor::content {
namespace {

TEST(ErrorReport, MessageAlone) {
  EXPECT_EQ(format_error_report(ChainError("unknown soul emote token: x")),
            "Error: unknown soul emote token: x\n");
}

TEST(ErrorReport, OneCauseIndentedFourSpaces) {
  ChainError error =
      ChainError("Could not resolve\nan archive.").context("failed to open QET path p");
  EXPECT_EQ(
      format_error_report(error),
      "Error: failed to open QET path p\n\nCaused by:\n    Could not resolve\n    an archive.\n");
}

TEST(ErrorReport, SeveralCausesNumbered) {
  // Lines after a cause's first are indented seven columns, five for the number and two for the
  // colon and space, and the blank line keeps that indent.
  ChainError error = ChainError("inner\n\nlast").context("middle").context("outer");
  EXPECT_EQ(format_error_report(error),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n       \n       last\n");
}

TEST(ErrorReport, NumbersRightAlignedInFiveColumns) {
  ChainError error("c11");
  // Counting down makes c0 the outermost cause, so each text matches its printed number.
  for (int i = 10; i >= 0; --i) error = std::move(error).context("c" + std::to_string(i));
  const std::string report = format_error_report(std::move(error).context("top"));
  EXPECT_NE(report.find("\n    9: c9\n   10: c10\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace quillmoor::content
