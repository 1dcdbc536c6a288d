/*
 * Runs one table of valid and faulty byte strings through the fault finder and both lossy
 * decoders, so their answers are held to the same cases. ascii_prefix is tested apart, by moving a
 * single high byte through a run of ASCII.
 */
#include "quillmoor_dat/utf8.h"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace quillmoor::dat {
namespace {

using namespace std::string_literals;

struct FaultCase {
  const char* name;
  std::string bytes;
  std::optional<std::size_t> valid_up_to;  // nothing: valid
  // Nothing here while valid_up_to is set means the input ended inside a sequence that was good so
  // far.
  std::optional<std::size_t> error_len;
  std::string lossy;
};

// \xEF\xBF\xBD is U+FFFD, one per maximal subpart: \xA0 may not follow \xED, so Surrogate yields
// three, while the three bytes cut off in CutOffByTheEnd yield one. Literals are split before "c"
// because a hex escape would take it as another digit.
const FaultCase kFaultCases[] = {
    {"Empty", "", std::nullopt, std::nullopt, ""},
    {"AllSizes", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt, std::nullopt,
     "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"LoneContinuation",
     "ab\x80"
     "c",
     2, 1,
     "ab\xEF\xBF\xBD"
     "c"},
    {"Overlong", "\xC0\xAF", 0, 1, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"Surrogate", "\xED\xA0\x80", 0, 1, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"AboveU10FFFF", "\xF4\x90\x80\x80", 0, 1, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    // A good lead and continuation, then a byte that ends the sequence: one maximal subpart.
    {"TruncatedInside",
     "\xE2\x82"
     "x",
     0, 2,
     "\xEF\xBF\xBD"
     "x"},
    {"CutOffByTheEnd", "ok\xF0\x9F\x98", 2, std::nullopt, "ok\xEF\xBF\xBD"},
    // A fault past the eight-byte fast path.
    {"FaultAfterLongAscii", "0123456789abcdef\xFF", 16, 1, "0123456789abcdef\xEF\xBF\xBD"},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Utf8Faults : public testing::TestWithParam<FaultCase> {};

TEST_P(Utf8Faults, FirstFaultAndLossyDecode) {
  const FaultCase& c = GetParam();
  const auto fault = find_utf8_fault(c.bytes);
  EXPECT_EQ(fault.has_value(), c.valid_up_to.has_value());
  if (fault && c.valid_up_to) {
    EXPECT_EQ(fault->valid_up_to, *c.valid_up_to);
    EXPECT_EQ(fault->error_len, c.error_len);
  }
  EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  // The prefix shows that appending keeps what the string already held.
  std::string out = "kept:";
  append_utf8_lossy(out, c.bytes);
  EXPECT_EQ(out, "kept:" + c.lossy);
}

INSTANTIATE_TEST_SUITE_P(All, Utf8Faults, testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Offsets 0 to 19 put the high byte at each position of the first two eight-byte groups and into
// the third. The 17-byte string has no high byte and ends one past a group.
TEST(Utf8AsciiPrefix, StopsAtTheFirstHighByteAtAnyOffset) {
  for (std::size_t at = 0; at < 20; ++at) {
    std::string bytes(24, 'a');
    bytes[at] = '\x80';
    EXPECT_EQ(ascii_prefix(bytes), at);
  }
  EXPECT_EQ(ascii_prefix(std::string(17, 'a')), 17u);
}

}  // namespace
}  // namespace quillmoor::dat
