#include "quillmoor_dat/terminal.h"

#include <windows.h>

namespace quillmoor::dat {

// A console counts only where it takes escape codes: its virtual-terminal mode is turned on here,
// and a console without that mode (older Windows) gets no colour. The NUL device is a character
// device too, but has no console mode.
bool is_terminal(NativeFile file) noexcept {
  if (file == kNoFile || file == nullptr || ::GetFileType(file) != FILE_TYPE_CHAR) return false;
  DWORD mode = 0;
  if (!::GetConsoleMode(file, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return ::SetConsoleMode(file, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace quillmoor::dat
