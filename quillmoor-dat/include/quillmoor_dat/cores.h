// How many cores this process may run on.
#pragma once

#include <thread>

namespace quillmoor::dat {

// The CPUs of this thread's affinity mask (what taskset or a container grants), at least 1; not
// the machine's count, which over-counts whenever the process is pinned.
unsigned available_cores() noexcept;

// For a thread just started to work beside its starter: the starter moves `thread` off `cpu` (its
// own, from current_cpu()), then lets it run anywhere again. A thread started as another ends
// tends to be put on its starter's CPU, and two threads that wake each other can stay there
// together with the other CPU idle. Called by the starter, not the thread: a thread that held
// itself to the other CPUs would stay held until it ran there, which a higher-priority task keeping
// them busy puts off for as long as it runs (for ever, both being real-time). Does nothing when
// `cpu` is negative or the only one allowed.
void move_off_cpu(std::thread::native_handle_type thread, int cpu) noexcept;

// The CPU the calling thread runs on now, or -1 where the system does not say.
int current_cpu() noexcept;

}  // namespace quillmoor::dat
