#include "quillmoor_dat/cores.h"

#include <windows.h>

#include <bit>

namespace quillmoor::dat {

// The process's affinity within its processor group; a process spans one group (64 CPUs) unless
// it asks for more, which we do not.
unsigned available_cores() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 1;
  const int count = std::popcount(static_cast<unsigned long long>(process));
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

// The scheduler here does not keep a new thread on its starter's CPU the way Linux's does.
void move_off_cpu(std::thread::native_handle_type, int) noexcept {}

int current_cpu() noexcept { return static_cast<int>(::GetCurrentProcessorNumber()); }

}  // namespace quillmoor::dat
