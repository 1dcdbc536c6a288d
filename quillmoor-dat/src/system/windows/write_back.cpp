#include "system/write_back.h"

namespace quillmoor::dat {

// No call here starts a range's write without waiting for it; the final FlushFileBuffers does all.
bool start_write_back(NativeFile, std::uint64_t, std::uint64_t) noexcept { return false; }

}  // namespace quillmoor::dat
