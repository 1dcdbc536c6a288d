// Counters of the system calls behind FileExtPolyfill, so tests can prove how often a file is touched.
#pragma once

#include <cstdint>

namespace quillmoor::dat::io_stats {

struct Counts {
  std::uint64_t preads = 0;      // pread calls made, retries included
  std::uint64_t bytes_read = 0;  // bytes those calls returned
  std::uint64_t fstats = 0;
};

// Totals since the process started; tests subtract two snapshots.
Counts snapshot() noexcept;

}  // namespace quillmoor::dat::io_stats
