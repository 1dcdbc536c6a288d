// Test helpers: archives built by QetWriter and patched field by field, memfd and temp-file plumbing,
// and counters that prove how much the reader reads and allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "utils/io_stats.h"

namespace quillmoor::dat::testing {

// A built archive plus where its records lie; every setter overwrites one stored field in place.
class QetArchiveBuilder {
 public:
  explicit QetArchiveBuilder(const QetWriter& writer) { bytes_ = writer.build(&layout_); }
  // A bare header (24 bytes) followed by `rest`, for files QetWriter would never make.
  static QetArchiveBuilder raw(std::uint32_t entry_count, std::uint64_t index_offset, std::uint32_t metadata_size,
                               std::string_view rest = {});

  // A copy holding only the first n bytes.
  QetArchiveBuilder cut(std::size_t n) const {
    QetArchiveBuilder c = *this;
    c.bytes_.resize(n);
    return c;
  }

  const std::string& bytes() const noexcept { return bytes_; }
  std::string& bytes() noexcept { return bytes_; }
  const QetLayout& layout() const noexcept { return layout_; }

  void put_u8(std::uint64_t at, std::uint8_t v);
  void put_u32(std::uint64_t at, std::uint32_t v);
  void put_u64(std::uint64_t at, std::uint64_t v);
  void put_bytes(std::uint64_t at, std::string_view v);

  void set_magic(std::string_view four_bytes) { put_bytes(0, four_bytes); }
  void set_version(std::uint32_t v) { put_u32(4, v); }
  void set_entry_count(std::uint32_t v) { put_u32(8, v); }
  void set_index_offset(std::uint64_t v) { put_u64(12, v); }
  void set_metadata_size(std::uint32_t v) { put_u32(20, v); }

  // Namespace metadata: the count, and fields of record i.
  void set_namespace_count(std::uint32_t v) { put_u32(layout_.metadata_offset, v); }
  void set_namespace_name(std::size_t i, std::string_view raw32);  // padded with zeros to 32
  void set_namespace_start(std::size_t i, std::uint32_t v) { put_u32(ns_record(i) + 32, v); }
  void set_namespace_entry_count(std::size_t i, std::uint32_t v) { put_u32(ns_record(i) + 36, v); }

  // Entry index record i (sorted order).
  void set_entry_name(std::size_t i, std::string_view raw32);
  void set_entry_file_id(std::size_t i, std::uint32_t v) { put_u32(index_record(i) + 32, v); }
  void set_entry_offset(std::size_t i, std::uint64_t v) { put_u64(index_record(i) + 40, v); }
  void set_entry_size(std::size_t i, std::uint32_t v) { put_u32(index_record(i) + 48, v); }
  void set_entry_comp_size(std::size_t i, std::uint32_t v) { put_u32(index_record(i) + 52, v); }
  void set_entry_flags(std::size_t i, std::uint8_t v) { put_u8(index_record(i) + 56, v); }

  std::uint64_t ns_record(std::size_t i) const { return layout_.metadata_offset + 4 + kQetNamespaceRecordSize * i; }
  std::uint64_t index_record(std::size_t i) const { return layout_.index_offset + kQetIndexRecordSize * i; }

 private:
  QetArchiveBuilder() = default;
  std::string bytes_;
  QetLayout layout_;
};

// The value, or a thrown error carrying the DatError's text (GoogleTest reports it as a failure).
// tl::expected::value() cannot be used: it copies the error, and DatError is move-only.
template <typename T>
T must(DatResult<T>&& result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

// An anonymous in-memory file holding `bytes`.
FileDescriptor memfd_with(std::string_view bytes);
// QetReader::from_source over a memfd of `bytes`.
DatResult<QetReader> open_bytes(std::string_view bytes);

// A private directory under TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const noexcept { return path_; }
  // Writes `bytes` to path()/name and returns that path.
  std::string write(std::string_view name, std::string_view bytes) const;

 private:
  std::string path_;
};

// I/O counts since construction.
class IoCounter {
 public:
  IoCounter() : start_(io_stats::snapshot()) {}
  std::uint64_t preads() const { return io_stats::snapshot().preads - start_.preads; }
  std::uint64_t fstats() const { return io_stats::snapshot().fstats - start_.fstats; }
  std::uint64_t bytes_read() const { return io_stats::snapshot().bytes_read - start_.bytes_read; }

 private:
  io_stats::Counts start_;
};

// The largest single operator new request since construction (the test binary replaces operator new).
class LargestAllocation {
 public:
  LargestAllocation();
  std::size_t bytes() const;
  // False in sanitizer builds, where operator new is left alone; bytes() is then always 0.
  static bool supported() noexcept;
};

}  // namespace quillmoor::dat::testing
