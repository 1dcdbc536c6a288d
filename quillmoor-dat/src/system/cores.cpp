/*
 * Counts the processors the calling thread may run on, and pushes a thread off one of them by
 * narrowing its affinity mask for a moment.
 */
#include "quillmoor_dat/cores.h"

#include <pthread.h>
#include <sched.h>

namespace quillmoor::dat {

unsigned available_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

void move_off_cpu(std::thread::native_handle_type thread, int cpu) noexcept {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (cpu < 0 || ::pthread_getaffinity_np(thread, sizeof allowed, &allowed) != 0) return;
  // A mask with one CPU would become empty without it, and the system refuses an empty mask.
  if (!CPU_ISSET(cpu, &allowed) || CPU_COUNT(&allowed) < 2) return;
  cpu_set_t others = allowed;
  CPU_CLR(cpu, &others);
  // The narrowed mask forces the move, and restoring the old one lets the thread use `cpu` again
  // later: {2,3} without 2 becomes {3}, then {2,3}.
  if (::pthread_setaffinity_np(thread, sizeof others, &others) == 0)
    (void)::pthread_setaffinity_np(thread, sizeof allowed, &allowed);
}

int current_cpu() noexcept { return ::sched_getcpu(); }

}  // namespace quillmoor::dat
