/*
 * Reads a length-prefixed string and returns it decoded as client text, or the error that stopped
 * the read.
 */
#include "quillmoor_dat/pstring.h"

#include "quillmoor_dat/client_text.h"

namespace quillmoor::dat {
namespace {

BinResult<std::string_view> read_encoded(BinaryReader& reader, std::uint32_t width) {
  // Checked before anything is taken, so the error gives the position where the length prefix
  // starts.
  if (width != 1 && width != 2 && width != 4) {
    return tl::make_unexpected(
        BinReadError::assertion(reader.position(), "Unsupported PString length size"));
  }
  const auto bytes = reader.take_prefixed(width);
  if (!bytes) return tl::make_unexpected(BinReadError::eof());
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace

BinResult<std::string> read_pstring(BinaryReader& reader, std::uint32_t width) {
  auto bytes = read_encoded(reader, width);
  if (!bytes) return tl::make_unexpected(std::move(bytes.error()));
  // decode_client_text appends, so the result must start empty.
  std::string out;
  decode_client_text(*bytes, out);
  return out;
}

}  // namespace quillmoor::dat
