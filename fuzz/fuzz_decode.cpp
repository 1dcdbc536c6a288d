// Length-prefixed strings of every width, and the chat pose table decoder, on the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/pstring.h"

using namespace quillmoor::dat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto bytes = std::as_bytes(std::span(data, size));
  // The first byte picks the prefix width; 0 and 3 exercise the rejected widths.
  const std::uint32_t width = data[0] % 5;
  BinaryReader strings(bytes.subspan(1));
  while (true) {
    const auto before = strings.position();
    auto text = read_pstring(strings, width);
    if (!text || strings.position() == before) break;
  }

  if (auto copy = ByteBuffer::copy_of(bytes.subspan(1)))
    (void)decode_chat_pose_table(std::move(*copy));
  BinaryReader table(bytes, 1);
  if (!read_chat_pose_table(table) && table.position() != 1)
    __builtin_trap();  // must rewind on failure
  return 0;
}
