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

// The largest ByteBuffer made since the last reset, in bytes; tests bound what a call allocates.
std::uint64_t largest_buffer() noexcept;
void reset_largest_buffer() noexcept;

}  // namespace quillmoor::dat::io_stats
