// Archives built by QetWriter and patched field by field, for tests, fuzz seeds and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmoor_dat/dat_error.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/must.h"

namespace quillmoor::testing {

// A built archive plus where its records lie; every setter overwrites one stored field in place.
// Field offsets come from the format's own definition, so a patch can never miss its field.
class QetArchiveBuilder {
 public:
  explicit QetArchiveBuilder(const dat::QetWriter& writer) {
    bytes_ = must(writer.build(&layout_));
  }
  // A bare header followed by `rest`, for files QetWriter would never make.
  static QetArchiveBuilder raw(std::uint32_t entry_count, std::uint64_t index_offset,
                               std::uint32_t metadata_size, std::string_view rest = {});

  // A copy holding only the first n bytes.
  QetArchiveBuilder cut(std::size_t n) const {
    QetArchiveBuilder c = *this;
    c.bytes_.resize(n);
    return c;
  }

  const std::string& bytes() const noexcept { return bytes_; }
  std::string& bytes() noexcept { return bytes_; }
  const dat::QetLayout& layout() const noexcept { return layout_; }

  // Overwrite bytes at an absolute offset; throws std::out_of_range past the end.
  void put_u8(std::uint64_t at, std::uint8_t v);
  void put_u32(std::uint64_t at, std::uint32_t v);
  void put_u64(std::uint64_t at, std::uint64_t v);
  void put_bytes(std::uint64_t at, std::string_view v);

  void set_magic(std::string_view four_bytes);
  void set_version(std::uint32_t v);
  void set_entry_count(std::uint32_t v);
  void set_index_offset(std::uint64_t v);
  void set_metadata_size(std::uint32_t v);

  // Namespace metadata: the count, and fields of record i.
  void set_namespace_count(std::uint32_t v);
  void set_namespace_name(std::size_t i, std::string_view raw32);  // padded with zeros to 32
  void set_namespace_start(std::size_t i, std::uint32_t v);
  void set_namespace_entry_count(std::size_t i, std::uint32_t v);

  // Entry index record i (sorted order).
  void set_entry_name(std::size_t i, std::string_view raw32);  // padded with zeros to 32
  void set_entry_file_id(std::size_t i, std::uint32_t v);
  void set_entry_offset(std::size_t i, std::uint64_t v);
  void set_entry_size(std::size_t i, std::uint32_t v);
  void set_entry_comp_size(std::size_t i, std::uint32_t v);
  void set_entry_flags(std::size_t i, std::uint8_t v);

  // Where record i starts.
  std::uint64_t ns_record(std::size_t i) const;
  std::uint64_t index_record(std::size_t i) const;

 private:
  QetArchiveBuilder() = default;
  std::string bytes_;
  dat::QetLayout layout_;
};

// QetReader::from_source over a memfd of `bytes`.
dat::DatResult<dat::QetReader> open_bytes(std::string_view bytes);

}  // namespace quillmoor::testing
