/*
 * Wraps the optional and bool outcomes of take and skip_to_alignment in results that carry a
 * BinReadError, and lets RecordCursor record a failure. A short read becomes an end-of-data error,
 * a refused skip an invalid seek. RecordCursor stores one error, labelled with the field and its
 * record.
 */
#include "quillmoor_dat/binary_reader.h"

#include "quillmoor_dat/internal/endian.h"

namespace quillmoor::dat {

BinResult<std::span<const std::byte>> BinaryReader::read_bytes(std::size_t n) {
  const auto out = take(n);
  if (!out) return tl::make_unexpected(BinReadError::eof());
  return *out;
}

namespace {
template <typename T>
BinResult<T> read_le(BinaryReader& in) {
  // sizeof(T) sets both the bytes taken and the bytes decoded, so the two cannot disagree.
  const auto bytes = in.take(sizeof(T));
  if (!bytes) return tl::make_unexpected(BinReadError::eof());
  return static_cast<T>(load_le(bytes->data(), sizeof(T)));
}
}  // namespace

BinResult<std::uint8_t> BinaryReader::read_u8() { return read_le<std::uint8_t>(*this); }
BinResult<std::uint16_t> BinaryReader::read_u16() { return read_le<std::uint16_t>(*this); }
BinResult<std::uint32_t> BinaryReader::read_u32() { return read_le<std::uint32_t>(*this); }
BinResult<std::uint64_t> BinaryReader::read_u64() { return read_le<std::uint64_t>(*this); }

BinResult<void> BinaryReader::align_to(std::uint64_t alignment) {
  if (!skip_to_alignment(alignment)) {
    return tl::make_unexpected(BinReadError::io(IoError::invalid_seek()));
  }
  return {};
}

void RecordCursor::fail(BinReadError error, std::string_view field, SourceLocation where) {
  error_ = std::move(error).with_field(field, record_, where);
}

// An error already held wins over the nested one, so the earlier failure is reported.
void RecordCursor::fail_within(std::optional<BinReadError> nested, std::string_view field,
                               SourceLocation where) {
  if (!error_ && nested) fail(std::move(*nested), field, where);
}

}  // namespace quillmoor::dat
