/*
 * Checks the texts a DatError gives: its message, its debug form and the message of its cause. A
 * table pairs a function that builds each error with the two texts expected of it, and one
 * parameterized test compares them. Separate tests then check which kinds carry a cause, and that
 * a framed read error shows the same report through its cause as in its own message.
 */
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "quillmoor_dat/dat_error.h"

namespace quillmoor::dat {
namespace {

DatError make_bin_read() { return DatError(DatError::BinRead{BinReadError::eof()}); }

// The error is built by a function pointer inside the test, so the table holds only the recipe;
// lambdas without captures convert to it. An empty debug text means that form isn't compared.
struct TextCase {
  const char* name;
  DatError (*make)();
  std::string_view message;
  std::string_view debug;
};

// Messages show a file ID as eight uppercase hex digits with leading zeros, debug forms in
// decimal: 0x0E000007 is 14 * 16777216 + 7 = 234881031. The raw strings use the delimiter x
// because the texts themselves contain a quote followed by a parenthesis, which would end a plain
// raw string early.
const TextCase kTextCases[] = {
    {"Io", [] { return DatError(DatError::Io{IoError::unexpected_eof()}); },
     "IO error: failed to fill whole buffer",
     R"x(Io(Custom { kind: UnexpectedEof, error: "failed to fill whole buffer" }))x"},
    {"IoOs", [] { return DatError(DatError::Io{IoError::from_errno(ENOENT)}); },
     "IO error: No such file or directory (os error 2)",
     R"x(Io(Os { code: 2, message: "No such file or directory (os error 2)" }))x"},
    {"BinRead", make_bin_read, "Binary read error: failed to fill whole buffer",
     R"x(BinRead("failed to fill whole buffer"))x"},
    {"NotFoundChatPose", [] { return DatError(DatError::NotFound{0x0E000007}); },
     "File ID 0E000007 not found in provider", "NotFound(234881031)"},
    {"NotFoundZero", [] { return DatError(DatError::NotFound{0}); },
     "File ID 00000000 not found in provider", "NotFound(0)"},
    {"DuplicateId", [] { return DatError(DatError::DuplicateId{0xABCDEF}); },
     "Duplicate File ID 00ABCDEF detected", "DuplicateId(11259375)"},
    {"DuplicateNamespacedId",
     [] {
       return DatError(DatError::DuplicateNamespacedId{"eor/portal", 0x0E000007});
     },
     "Duplicate namespaced file eor/portal:0E000007 detected",
     R"x(DuplicateNamespacedId { namespace: "eor/portal", file_id: 234881031 })x"},
    {"InvalidMagic", [] { return DatError(DatError::InvalidMagic{"QET"}); },
     "Invalid magic for format: QET", R"x(InvalidMagic("QET"))x"},
    {"UnsupportedVersionIsDecimal", [] { return DatError(DatError::UnsupportedVersion{12}); },
     "Unsupported version: 12", "UnsupportedVersion(12)"},
    {"InvalidNamespace",
     [] { return DatError(DatError::InvalidNamespace{"namespace label cannot be empty"}); },
     "Invalid namespace: namespace label cannot be empty",
     R"x(InvalidNamespace("namespace label cannot be empty"))x"},
    {"Corruption", [] { return DatError(DatError::Corruption{"QET index size overflow"}); },
     "Corruption detected: QET index size overflow", R"x(Corruption("QET index size overflow"))x"},
    {"DecompressionFailed", [] { return DatError(DatError::DecompressionFailed{42}); },
     "Failed to recover compressed file 0000002A", "DecompressionFailed(42)"},
    {"PathError",
     [] {
       return DatError(DatError::PathError{"/nope/x.qet", IoError::from_errno(ENOENT)});
     },
     "Failed to open file at /nope/x.qet: No such file or directory (os error 2)",
     R"x(PathError { path: "/nope/x.qet", source: Os { code: 2, message: "No such file or directory (os error 2)" } })x"},
    {"PathErrorInvalidUtf8IsReplaced",
     [] {
       // The byte FF can't occur in UTF-8, so the message shows U+FFFD, stored as EF BF BD, in its
       // place.
       return DatError(DatError::PathError{"/a\xff.qet", IoError::from_errno(ENOENT)});
     },
     "Failed to open file at /a\xEF\xBF\xBD.qet: No such file or directory (os error 2)", ""},
    {"Other", [] { return DatError(DatError::Other{"x"}); }, "Other error: x", R"x(Other("x"))x"},
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class DatErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(DatErrorText, MessageAndDebugForms) {
  const DatError e = GetParam().make();
  EXPECT_EQ(e.message(), GetParam().message);
  // Without this guard, a case with no debug text would be compared with an empty string and fail.
  if (!GetParam().debug.empty()) {
    EXPECT_EQ(e.debug(), GetParam().debug);
  }
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, DatErrorText, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DatErrorCause, OnlyIoBinReadAndPathErrorHaveOne) {
  // The cause is the inner error's text alone, without the prefix and path that the full message
  // puts before it.
  EXPECT_EQ(DatError(DatError::PathError{"p", IoError::from_errno(ENOENT)}).cause_message(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(DatError(DatError::Io{IoError::unexpected_eof()}).cause_message(),
            "failed to fill whole buffer");
  EXPECT_EQ(make_bin_read().cause_message(), "failed to fill whole buffer");
  // Kinds with no inner error give nullopt, not an empty string, even when they carry a text of
  // their own.
  EXPECT_EQ(DatError(DatError::NotFound{1}).cause_message(), std::nullopt);
  EXPECT_EQ(DatError(DatError::Corruption{"c"}).cause_message(), std::nullopt);
  EXPECT_EQ(DatError(DatError::InvalidNamespace{"n"}).cause_message(), std::nullopt);
}

TEST(DatErrorCause, BinReadCauseRepeatsTheFramedReport) {
  const DatError e(DatError::BinRead{BinReadError::eof().with_field("count", "Meta")});
  // Stops the test here if there is no cause, since the lines below dereference the optional.
  ASSERT_TRUE(e.cause_message());
  EXPECT_EQ(e.message(), "Binary read error: " + *e.cause_message());
  // The comparison above would also hold if the field's frame were missing from both texts, so the
  // frame is looked for in the cause itself.
  EXPECT_NE(e.cause_message()->find("While parsing field 'count' in Meta"), std::string::npos);
}

}  // namespace
}  // namespace quillmoor::dat
