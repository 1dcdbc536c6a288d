#include "quillmoor_dat/pipe_output.h"

#include <windows.h>

namespace quillmoor::dat {

// A pipe's buffer is fixed by whoever made it: nothing to widen from this end.
std::optional<std::size_t> widen_pipe(NativeFile fd, std::size_t) noexcept {
  if (::GetFileType(fd) != FILE_TYPE_PIPE) return std::nullopt;
  DWORD out_size = 0;
  if (!::GetNamedPipeInfo(fd, nullptr, &out_size, nullptr, nullptr)) return std::nullopt;
  return out_size;
}

// No handle can be put in place of another under the same value, as dup2 does, and a caller may
// still write to `fd`: the reader sees the end when the process exits.
void end_pipe_output(NativeFile) noexcept {}

}  // namespace quillmoor::dat
