/*
 * Counts the CPUs the calling thread's affinity mask allows, giving at least 1.
 */
#include "quillmoor_dat/cores.h"

#include <sched.h>

namespace quillmoor::dat {

unsigned available_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // This also fails when the kernel's CPU mask is larger than cpu_set_t.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace quillmoor::dat
