// How many cores this process may run on.
#pragma once

namespace quillmoor::dat {

// The CPUs of this thread's affinity mask (what taskset or a container grants), at least 1; not
// the machine's count, which over-counts whenever the process is pinned.
unsigned available_cores() noexcept;

// For a thread just started to work beside its starter: moves the calling thread off `cpu` (the
// starter's, from sched_getcpu() before the start), then lets it run anywhere again. A thread
// started as another ends tends to be put on its starter's CPU, and two threads that wake each
// other can stay there together with the other CPU idle. Does nothing when `cpu` is negative or
// the only one allowed.
void move_off_cpu(int cpu) noexcept;

}  // namespace quillmoor::dat
