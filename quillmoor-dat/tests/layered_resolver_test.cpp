/*
 * Checks which of several ordered sources a LayeredResourceResolver answers from. The first
 * regular entry wins wherever it stands, and the first fallback entry answers only when no source
 * holds a regular one. FakeSource counts the calls made to it, and one table of cases drives two
 * parameterized suites: one follows the calls and the bytes, the other the metadata record. The
 * remaining tests cover where the search stops, and the same rules over archives built with
 * QetWriter.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quillmoor_dat/layered_resolver.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_dat/resource_namespace.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/qet_archive_builder.h"

namespace quillmoor::dat {
namespace {

using testing::must;

const ResourceKey kKey{"eor/portal", 0x0E000007};

// A source holding at most one entry for kKey, counting how it is asked.
class FakeSource final : public ResourceSource {
 public:
  // BrokenRegular reports metadata like a regular entry and fails only when its bytes are read, so
  // the resolver has already chosen it when the failure shows.
  enum class Holds { Nothing, Regular, Fallback, BrokenRegular };
  FakeSource(std::string name, Holds holds) : name_(std::move(name)), holds_(holds) {}

  // Counts the call before any check, so refused reads show up too. A label that ResourceNamespace
  // rejects gives that error before the key is looked up, unlike the metadata query, which has
  // only absence to report.
  DatResult<ByteBuffer> get_file_by_key(const ResourceKey& key) const override {
    ++file_calls;
    if (auto ns = ResourceNamespace::create(key.namespace_label); !ns)
      return tl::make_unexpected(std::move(ns.error()));
    if (!holds(key)) return tl::make_unexpected(DatError(DatError::NotFound{key.file_id}));
    if (holds_ == Holds::BrokenRegular)
      return tl::make_unexpected(DatError(DatError::DecompressionFailed{key.file_id}));
    // The bytes are the source's own name, so the text that comes back tells which source was
    // read.
    return quillmoor::testing::must(
        ByteBuffer::copy_of(std::as_bytes(std::span(name_.data(), name_.size()))));
  }
  // The size is the length of the name: a source called "sss" reports 3. Only Fallback sets the
  // flag, so a broken entry still ranks as regular.
  std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const override {
    ++metadata_calls;
    if (!holds(key)) return std::nullopt;
    return ResourceMetadata{key.file_id, static_cast<std::uint32_t>(name_.size()),
                            holds_ == Holds::Fallback};
  }
  // Says yes to whatever label it is given; the precedence test expects that the resolver does not
  // ask.
  bool has_namespace(std::string_view) const override {
    ++namespace_calls;
    return true;
  }

  // Mutable because the interface's methods are const. Plain ints without a lock, so a fake is to
  // be used from one thread.
  mutable int metadata_calls = 0;
  mutable int file_calls = 0;
  mutable int namespace_calls = 0;

 private:
  bool holds(const ResourceKey& key) const {
    return holds_ != Holds::Nothing && key.namespace_label == kKey.namespace_label &&
           key.file_id == kKey.file_id;
  }
  std::string name_;
  Holds holds_;
};

using H = FakeSource::Holds;

// One list of sources and what must come of it. file_calls has one number per source, and the
// place of its single 1 is also the expected winner; with no 1, no source is chosen.
struct PrecedenceCase {
  const char* name;
  std::vector<H> sources;
  std::string answer;  // the chosen source's bytes ("s1", "s2", ...) or the error text
  bool fallback;       // is_fallback of the metadata answer
  std::vector<int> file_calls;
};

// In RegularBeatsEarlierFallback the fallback in s1 is passed over, s2 is the first regular entry
// and s3 comes too late, so only s2 is read: {0, 1, 0}. In the two broken cases the error is the
// answer, although another source could have given bytes.
const PrecedenceCase kPrecedenceCases[] = {
    {"FirstRegularWins", {H::Regular, H::Regular}, "s1", false, {1, 0}},
    {"RegularBeatsEarlierFallback", {H::Fallback, H::Regular, H::Regular}, "s2", false, {0, 1, 0}},
    {"FirstFallbackWins", {H::Fallback, H::Fallback}, "s1", true, {1, 0}},
    {"OnlyTheThirdHoldsAFallback", {H::Nothing, H::Nothing, H::Fallback}, "s3", true, {0, 0, 1}},
    {"ChosenSourceErrorIsFinal",
     {H::BrokenRegular, H::Regular},
     "Failed to recover compressed file 0E000007",
     false,
     {1, 0}},
    {"BrokenRegularBeatsFallback",
     {H::Fallback, H::BrokenRegular},
     "Failed to recover compressed file 0E000007",
     false,
     {0, 1}},
    {"NobodyHoldsIt",
     {H::Nothing, H::Nothing},
     "File ID 0E000007 not found in provider",
     false,
     {0, 0}},
    {"EmptyList", {}, "File ID 0E000007 not found in provider", false, {}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const PrecedenceCase& c, std::ostream* os) { *os << c.name; }

class LayeredPrecedence : public ::testing::TestWithParam<PrecedenceCase> {};

TEST_P(LayeredPrecedence, ChoosesTheSameSourceForBothOperations) {
  const PrecedenceCase& c = GetParam();
  // The same objects are held twice: the handles go to the resolver, while these pointers keep the
  // concrete type so that the counters can be read afterwards.
  std::vector<std::shared_ptr<FakeSource>> fakes;
  std::vector<SourceHandle> handles;
  for (std::size_t i = 0; i < c.sources.size(); ++i) {
    fakes.push_back(std::make_shared<FakeSource>("s" + std::to_string(i + 1), c.sources[i]));
    handles.push_back(fakes.back());
  }
  const LayeredResourceResolver resolver(handles);

  const auto meta = resolver.get_metadata_by_key(kKey);
  // A "Failed" answer counts as found, because a broken entry still has metadata. The not-found
  // text starts with "File" and matches neither prefix.
  const bool found = c.answer.starts_with("s") || c.answer.starts_with("Failed");
  ASSERT_EQ(meta.has_value(), found);
  if (meta) {
    EXPECT_EQ(meta->is_fallback, c.fallback);
    EXPECT_EQ(meta->file_id, kKey.file_id);
  }
  // The winner named is the source whose bytes come back.
  const auto read_from = std::find(c.file_calls.begin(), c.file_calls.end(), 1);
  // Winners are counted from zero: {0, 1, 0} gives 1, the source named "s2".
  EXPECT_EQ(resolver.winner(kKey),
            read_from == c.file_calls.end()
                ? std::nullopt
                : std::optional<std::size_t>(read_from - c.file_calls.begin()));

  // The two queries above have already asked for metadata, so the limit below would count them
  // too. file_calls is left alone on purpose: the exact counts then also show that neither query
  // read a file.
  for (const auto& f : fakes) f->metadata_calls = 0;
  auto bytes = resolver.get_file_by_key(kKey);
  EXPECT_EQ(bytes ? std::string(bytes->as_chars()) : bytes.error().message(), c.answer);
  for (std::size_t i = 0; i < fakes.size(); ++i) {
    // One pass must settle the choice, without going back to a fallback to ask again. Zero is
    // allowed for sources behind the first regular entry.
    EXPECT_LE(fakes[i]->metadata_calls, 1) << "source " << i + 1;
    EXPECT_EQ(fakes[i]->file_calls, c.file_calls[i]) << "source " << i + 1;
    EXPECT_EQ(fakes[i]->namespace_calls, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(All, LayeredPrecedence, ::testing::ValuesIn(kPrecedenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The table's limit of one metadata call would let a later source be asked needlessly; here the
// count for the second must be zero after both operations.
TEST(LayeredResolver, StopsAskingAtTheFirstRegularEntry) {
  auto first = std::make_shared<FakeSource>("s1", H::Regular);
  auto second = std::make_shared<FakeSource>("s2", H::Regular);
  const LayeredResourceResolver resolver({first, second});
  EXPECT_TRUE(resolver.get_metadata_by_key(kKey));
  EXPECT_TRUE(resolver.get_file_by_key(kKey));
  EXPECT_EQ(second->metadata_calls, 0);
}

// Over real archives: an invalid label is absence, never a namespace error.
TEST(LayeredResolver, InvalidLabelIsNotFoundOverArchives) {
  QetWriter w;
  w.add("eor/portal", 0x0E000007, "table");
  auto reader = testing::open_bytes(must(w.build()));
  ASSERT_TRUE(reader);
  const LayeredResourceResolver resolver({std::make_shared<QetReader>(std::move(*reader))});
  // The file id is the one stored in the archive, so only the label can make the lookup miss.
  const ResourceKey bad{"", 0x0E000007};
  EXPECT_FALSE(resolver.get_metadata_by_key(bad));
  auto bytes = resolver.get_file_by_key(bad);
  ASSERT_FALSE(bytes);
  ASSERT_TRUE(bytes.error().is<DatError::NotFound>());
  EXPECT_EQ(bytes.error().message(), "File ID 0E000007 not found in provider");
  // The same resolver still finds the entry under its proper label, so the miss above was not
  // caused by the archive.
  EXPECT_EQ(std::string(must(resolver.get_file_by_key(kKey)).as_chars()), "table");
}

// The fallback archive stands first in the list, yet the regular one behind it must answer both
// queries.
TEST(LayeredResolver, FallbackArchiveGivesWayToRegularArchive) {
  QetWriter fallback;
  fallback.add("eor/portal", 0x0E000007, "old", {.fallback = true});
  QetWriter regular;
  regular.add("eor/portal", 0x0E000007, "new", {.compress = true});
  auto a = testing::open_bytes(must(fallback.build()));
  auto b = testing::open_bytes(must(regular.build()));
  ASSERT_TRUE(a && b);
  const LayeredResourceResolver resolver(
      {std::make_shared<QetReader>(std::move(*a)), std::make_shared<QetReader>(std::move(*b))});
  // 3 is the length of "new" before compression. "old" is just as long, so the false flag is what
  // tells the two records apart.
  EXPECT_EQ(resolver.get_metadata_by_key(kKey), (ResourceMetadata{0x0E000007, 3, false}));
  EXPECT_EQ(std::string(must(resolver.get_file_by_key(kKey)).as_chars()), "new");
}

// Needs sources of its own: the names "s1" and "s2" used above are equally long and would report
// the same size.
class LayeredMetadata : public ::testing::TestWithParam<PrecedenceCase> {};

// Each source reports a different size, so the whole record shows which source answered: the one
// that is also asked for the file.
TEST_P(LayeredMetadata, PassesTheChosenSourcesRecordThrough) {
  const PrecedenceCase& c = GetParam();
  std::vector<SourceHandle> handles;
  for (std::size_t i = 0; i < c.sources.size(); ++i) {
    handles.push_back(std::make_shared<FakeSource>(std::string(i + 1, 's'), c.sources[i]));
  }
  const auto chosen = std::find(c.file_calls.begin(), c.file_calls.end(), 1);
  std::optional<ResourceMetadata> expected;
  // With {0, 1} the second source is expected, with size 2. That holds for a broken entry as well,
  // since its record can be read though its bytes cannot. Where no source is read, the expected
  // record stays empty.
  if (chosen != c.file_calls.end()) {
    const auto size = static_cast<std::uint32_t>(chosen - c.file_calls.begin() + 1);
    expected = ResourceMetadata{kKey.file_id, size, c.fallback};
  }
  EXPECT_EQ(LayeredResourceResolver(handles).get_metadata_by_key(kKey), expected);
}

INSTANTIATE_TEST_SUITE_P(All, LayeredMetadata, ::testing::ValuesIn(kPrecedenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmoor::dat
