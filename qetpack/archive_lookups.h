// How the verbs find their way in archives: the namespace run an index record lies in, how each
// mounted archive answers for a key, and how messages name a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "formats/member_pattern.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/resource_namespace.h"

namespace qetpack {

// The namespace run that holds each record of an index walk. Lookups go by the run a record lies
// in, not by the record's own namespace field. Runs are contiguous from record 0, so the cursor
// only moves forward.
class SpanCursor {
 public:
  explicit SpanCursor(std::span<const quillmoor::dat::NamespaceSpan> spans) : spans_(spans) {}
  // `index` must not be below that of the call before, and below the archive's entry count.
  const quillmoor::dat::NamespaceSpan& at(std::uint64_t index) {
    while (index >= std::uint64_t{spans_[next_].start_index} + spans_[next_].entry_count) ++next_;
    return spans_[next_];
  }

 private:
  std::span<const quillmoor::dat::NamespaceSpan> spans_;
  std::size_t next_ = 0;
};

using quillmoor::dat::key_text;

// The records the archive's namespaces hold.
std::uint64_t entry_count(const quillmoor::dat::QetReader& reader);

// How one archive answers for a key.
struct Answer {
  std::string_view kind;  // regular, fallback, absent or unreadable
  std::optional<std::uint32_t> size;
  std::string why;  // for unreadable
};

Answer answer_of(const quillmoor::dat::QetReader& reader, const quillmoor::dat::ResourceKey& key);

// The records `patterns` choose, each by the path extract --all gives it (its run's label and its
// id), marking the patterns used: a walk before the real one, so that a pattern that matches
// nothing is reported before anything is listed or written.
quillmoor::dat::DatResult<std::uint64_t> count_chosen(const quillmoor::dat::QetReader& reader,
                                                      MemberPatterns& patterns);

}  // namespace qetpack
