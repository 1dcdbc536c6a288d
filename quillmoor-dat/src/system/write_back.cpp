#include "system/write_back.h"

#include <fcntl.h>  // sync_file_range

namespace quillmoor::dat {

bool start_write_back(NativeFile fd, std::uint64_t offset, std::uint64_t length) noexcept {
  return ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                           SYNC_FILE_RANGE_WRITE) == 0;
}

}  // namespace quillmoor::dat
