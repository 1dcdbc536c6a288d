// Counters that prove how much the libraries read, allocate and start during a call, and a refusal
// of threads.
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

// The threads the process started since construction: pthread_create is replaced in a binary
// that links this library and counts each call before it hands it on.
class ThreadCounter {
 public:
  ThreadCounter();
  std::uint64_t started() const;

 private:
  std::uint64_t started_;
};

// While one lives, the replaced pthread_create refuses every thread with EAGAIN, as a thread limit
// does: the code under test must do its work on the threads it has.
class ThreadRefusal {
 public:
  ThreadRefusal();
  ~ThreadRefusal();
  ThreadRefusal(const ThreadRefusal&) = delete;
  ThreadRefusal& operator=(const ThreadRefusal&) = delete;
};

// How far the process's resident memory rose above its level at construction, at its highest: the
// memory a call really committed, which LargestAllocation (sizes asked for) cannot tell. Resets the
// process's peak (Linux /proc/self/clear_refs); supported() is false where that is refused.
class ResidentPeak {
 public:
  ResidentPeak();
  std::size_t growth() const;  // bytes
  bool supported() const noexcept { return supported_; }

 private:
  std::size_t start_ = 0;
  bool supported_ = false;
};

}  // namespace quillmoor::testing
