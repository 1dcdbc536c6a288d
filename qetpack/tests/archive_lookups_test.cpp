// The namespace run of each record, as the verbs that walk archives rely on it.
#include "archive_lookups.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmoor_testing/must.h"

namespace {

using quillmoor::dat::NamespaceSpan;
using quillmoor::dat::ResourceNamespace;
using quillmoor::testing::must;

// A namespace without entries shares its start with the next run: a record there belongs to the
// run that holds it, not to the empty one.
TEST(SpanCursor, SkipsRunsWithoutEntries) {
  const std::vector<NamespaceSpan> spans = {
      {must(ResourceNamespace::create("a")), 0, 2},
      {must(ResourceNamespace::create("empty")), 2, 0},
      {must(ResourceNamespace::create("b")), 2, 1},
  };
  qetpack::SpanCursor runs(spans);
  std::vector<std::string> labels;
  for (std::uint64_t i = 0; i < 3; ++i) labels.emplace_back(runs.at(i).name.as_str());
  EXPECT_EQ(labels, (std::vector<std::string>{"a", "a", "b"}));
}

}  // namespace
