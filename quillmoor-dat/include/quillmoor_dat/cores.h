// How many cores this process may run on.
#pragma once

namespace quillmoor::dat {

// The CPUs of this thread's affinity mask (what taskset or a container grants), at least 1; not
// the machine's count, which over-counts whenever the process is pinned.
unsigned available_cores() noexcept;

}  // namespace quillmoor::dat
