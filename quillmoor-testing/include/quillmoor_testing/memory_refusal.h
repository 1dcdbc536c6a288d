// A system that refuses memory, for tests of the fallbacks and failures of large buffers.
#pragma once

#include <cstddef>

namespace quillmoor::dat {
class Env;
}

namespace quillmoor::testing {

// For its life, the library's buffers go through an environment that refuses either the calls
// behind their fast paths (huge-page advice and committing ahead: the slow paths must give the same
// bytes) or every mapping (large buffers fail with ENOMEM). Not nestable.
class MemoryRefusal {
 public:
  // Advice: every madvise fails as on a kernel without the feature (EINVAL). Commit: committing
  // pages (MADV_POPULATE_WRITE) fails for want of memory (ENOMEM). Mapping: mmap fails (ENOMEM).
  enum class What { Advice, Commit, Mapping };
  explicit MemoryRefusal(What what);
  ~MemoryRefusal();
  MemoryRefusal(const MemoryRefusal&) = delete;
  MemoryRefusal& operator=(const MemoryRefusal&) = delete;

  std::size_t refused() const noexcept;  // calls refused so far

 private:
  dat::Env* previous_;
};

}  // namespace quillmoor::testing
