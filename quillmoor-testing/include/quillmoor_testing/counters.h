// Counters that prove how much the libraries read and allocate during a call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmoor::testing {

// The library's file reads since construction. The first counter installs a counting Env (the
// library's seam to the system) for the rest of the process; counters may nest.
class IoCounter {
 public:
  IoCounter();
  std::uint64_t preads() const;  // retries included
  std::uint64_t fstats() const;
  std::uint64_t bytes_read() const;

 private:
  std::uint64_t preads_;
  std::uint64_t bytes_read_;
  std::uint64_t fstats_;
};

// The largest single allocation since construction: operator new requests (a binary that links
// this library replaces operator new) and the library's byte buffers, which bypass it.
class LargestAllocation {
 public:
  LargestAllocation();
  std::size_t bytes() const;
  // False in AddressSanitizer builds, where operator new is left alone; bytes() then sees only the
  // byte buffers.
  static bool supported() noexcept;
};

}  // namespace quillmoor::testing
