/*
 * Pins the exact text of a BinReadError report, escape codes and blank lines included. An error
 * starts as an assertion or an end of file, and each with_field call wraps it in one more frame.
 * Without frames the message is a single line; with them it becomes a numbered backtrace between
 * two rules.
 */
#include "quillmoor_dat/bin_read_error.h"

#include <string>

#include <gtest/gtest.h>

namespace quillmoor::dat {
namespace {

// Counts characters, not bytes: U+2501 takes three bytes in UTF-8, so rule(40) is 120 bytes long.
std::string rule(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\u2501";
  return out;
}

TEST(BinReadErrorText, AssertionShowsLowerCaseHexPosition) {
  EXPECT_EQ(BinReadError::assertion(0x1AF, "bad length").message(), "bad length at 0x1af");
}

TEST(BinReadErrorText, OneFrameReport) {
  // Captured once and passed in, so the expected file and line follow the test when it moves.
  const auto where = SourceLocation::current();
  const BinReadError e = BinReadError::eof().with_field("count", "QetMeta", where);
  const std::string at = std::string(where.file_name()) + ":" + std::to_string(where.line());
  EXPECT_EQ(e.message(), "\n" + rule(40) + " Backtrace " + rule(40) + "\n\n" +
                             " 0: \x1b[1mError: failed to fill whole buffer\x1b[22m\n"
                             "           \x1b[1mWhile parsing field 'count' in QetMeta\x1b[22m\n"
                             "     at " +
                             at +
                             "\n"
                             "\n" +
                             rule(91) + "\n\n");
  EXPECT_EQ(e.inner_message(), "failed to fill whole buffer");
}

TEST(BinReadErrorText, TwoFrameReportListsInnermostFirst) {
  const auto inner = SourceLocation::current();
  const auto outer = SourceLocation::current();
  // The innermost field is added first and becomes frame 0, which also carries the error line;
  // position 16 prints as 0x10.
  const BinReadError e = BinReadError::assertion(16, "odd")
                             .with_field("text", "Entry", inner)
                             .with_field("entries", "Table", outer);
  const auto at = [](const SourceLocation& l) {
    return std::string(l.file_name()) + ":" + std::to_string(l.line());
  };
  EXPECT_EQ(e.message(), "\n" + rule(40) + " Backtrace " + rule(40) + "\n\n" +
                             " 0: \x1b[1mError: odd at 0x10\x1b[22m\n"
                             "           \x1b[1mWhile parsing field 'text' in Entry\x1b[22m\n"
                             "     at " +
                             at(inner) + "\n" +
                             " 1: \x1b[1mWhile parsing field 'entries' in Table\x1b[22m\n"
                             "     at " +
                             at(outer) + "\n" + "\n" + rule(91) + "\n\n");
}

}  // namespace
}  // namespace quillmoor::dat
