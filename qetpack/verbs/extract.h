// The commands that build and take apart archives and tables: create, list, extract, encode-table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qetpack_cli.h"
#include "qetpack_io.h"
#include "quillmoor_dat/qet_reader.h"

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

// "eor/portal:0x0E000007"
std::string key_text(std::string_view label, std::uint32_t file_id);

[[nodiscard]] Outcome run_create(const CreateCommand& create, Stdout& out);
[[nodiscard]] Outcome run_list(const ListCommand& list, Stdout& out);
[[nodiscard]] Outcome run_extract(const ExtractCommand& extract, Stdout& out);
[[nodiscard]] Outcome run_encode_table(const EncodeTableCommand& encode, Stdout& out);

}  // namespace qetpack
