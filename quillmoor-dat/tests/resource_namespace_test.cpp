/*
 * Feeds ResourceNamespace refused and accepted input from two sides: text labels through create
 * and 32-byte stored fields through from_bytes. Each refused input is a table row that holds its
 * exact message, and a parameterized test per table compares that message with what
 * invalid_message extracts from the result. The plain tests at the end take accepted labels
 * through the round trip, the zero-padded stored form and the ordering.
 */
#include <string>

#include <gtest/gtest.h>

#include "quillmoor_dat/resource_namespace.h"
#include "quillmoor_testing/must.h"

namespace quillmoor::dat {
namespace {

using testing::must;

// Bytes past the field's size are dropped and unused ones stay zero from the initializer, so
// "eor/portal" gives its 10 bytes and then 22 zeros.
ResourceNamespace::Bytes field(std::string_view raw) {
  ResourceNamespace::Bytes b{};
  for (std::size_t i = 0; i < raw.size() && i < b.size(); ++i)
    b[i] = static_cast<std::byte>(raw[i]);
  return b;
}

// Success and other error variants come back as bracketed markers. No expected message in the
// tables looks like one, so either outcome fails the comparison and shows what happened instead.
std::string invalid_message(const DatResult<ResourceNamespace>& r) {
  if (r) return "<ok>";
  const auto* e = r.error().get_if<DatError::InvalidNamespace>();
  return e ? e->message : "<other variant: " + r.error().message() + ">";
}

struct LabelCase {
  const char* name;
  std::string label;
  std::string message;
};

// LengthBeforeNul breaks two rules at once, with 20 + 1 + 19 = 40 bytes and a NUL inside, and so
// pins that length is checked first. "ab\0c" needs its explicit length 4, or the string would end
// at the NUL. In CutUtf8 the four bytes of "eor/" are valid, which puts the fault at index 4.
const LabelCase kLabelCases[] = {
    {"Empty", "", "namespace label cannot be empty"},
    {"ThirtyThreeBytes", std::string(33, 'a'),
     "namespace label '" + std::string(33, 'a') + "' exceeds 32 bytes"},
    {"LengthBeforeNul", std::string(20, 'a') + '\0' + std::string(19, 'b'),
     "namespace label '" + std::string(20, 'a') + '\0' + std::string(19, 'b') +
         "' exceeds 32 bytes"},
    {"NulInside", std::string("ab\0c", 4),
     "namespace label '" + std::string("ab\0c", 4) + "' contains a NUL byte"},
    // A std::string_view is not proven text: the label must meet the invariant from_bytes checks.
    {"InvalidUtf8", "\xC3\x28",
     "namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
    {"CutUtf8", "eor/\xE2\x82",
     "namespace bytes are not valid UTF-8: incomplete utf-8 byte sequence from index 4"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of a dump of
// the struct's bytes.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

class NamespaceCreate : public ::testing::TestWithParam<LabelCase> {};

TEST_P(NamespaceCreate, RejectsWithItsMessage) {
  EXPECT_EQ(invalid_message(ResourceNamespace::create(GetParam().label)), GetParam().message);
}

// The names become part of the test names, so they must be unique within the table and hold no
// spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(All, NamespaceCreate, ::testing::ValuesIn(kLabelCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct BytesCase {
  const char* name;
  std::string raw;  // zero-padded to 32
  std::string message;
};

// CutSequence shows that the padding is left out of the UTF-8 check: with the zero after \xE2\x82
// counted in, the fault would be an invalid sequence of 2 bytes, not an incomplete one. In
// InvalidLater, \xF0\x90 starts a sequence well and \x41 breaks it, hence 2 bytes from index 2.
const BytesCase kBytesCases[] = {
    {"AllZero", "", "namespace label cannot be empty"},
    {"ZeroThenData", std::string("\0x", 2),
     "namespace bytes must be zero-padded without embedded trailing data"},
    {"DataAfterPadding", std::string("abc\0d", 5),
     "namespace bytes must be zero-padded without embedded trailing data"},
    {"InvalidSequence", "\xC3\x28",
     "namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
    {"CutSequence", "\xE2\x82",
     "namespace bytes are not valid UTF-8: incomplete utf-8 byte sequence from index 0"},
    {"InvalidLater", "ab\xF0\x90\x41",
     "namespace bytes are not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 2"},
};

void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.name; }

class NamespaceFromBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(NamespaceFromBytes, RejectsWithItsMessage) {
  EXPECT_EQ(invalid_message(ResourceNamespace::from_bytes(field(GetParam().raw))),
            GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(All, NamespaceFromBytes, ::testing::ValuesIn(kBytesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A label of 32 bytes fills the field and leaves no zero to mark its end, so as_str must stop at
// the field's size.
TEST(Namespace, ThirtyTwoByteLabelRoundTripsWithoutTerminator) {
  const std::string label(32, 'z');
  const auto ns = ResourceNamespace::create(label);
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->as_str(), label);
  const auto again = ResourceNamespace::from_bytes(ns->bytes());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ns);
}

TEST(Namespace, StoredFormIsLabelThenZeros) {
  const auto ns = must(ResourceNamespace::create("eor/portal"));
  EXPECT_EQ(ns.bytes(), field("eor/portal"));
  EXPECT_EQ(ns.as_str(), "eor/portal");
  // Builds the error by hand around the bare message to pin the prefix that DatError::message()
  // puts before it.
  EXPECT_EQ(DatError(DatError::InvalidNamespace{invalid_message(ResourceNamespace::create(""))})
                .message(),
            "Invalid namespace: namespace label cannot be empty");
}

TEST(Namespace, OrdersBytewiseWithPrefixesFirst) {
  const auto ns = [](std::string_view s) { return must(ResourceNamespace::create(s)); };
  EXPECT_LT(ns("abc"), ns("abcd"));
  EXPECT_LT(ns("abz"), ns("ac"));      // first differing byte decides, whatever the lengths
  // 'a' is 0x61 and the other label starts with 0xC3; as signed chars 0xC3 would be negative and
  // sort first.
  EXPECT_LT(ns("a"), ns("\xC3\xA9"));  // bytes compare unsigned
  EXPECT_EQ(ns("a/b"), ns("a/b"));
}

}  // namespace
}  // namespace quillmoor::dat
