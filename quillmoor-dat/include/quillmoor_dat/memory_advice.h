// Hints to the system about how a range of memory will be used.
#pragma once

#include <cstddef>

namespace quillmoor::dat {

enum class PageAdvice {
  HugePages,    // back the range with huge pages where the system grants them
  NoHugePages,  // small pages only: a sparse range would waste most of each huge one
  Commit,       // give the range its memory now, as a write would, in one call
};

// 0, or the error number of a refused advice: EINVAL from a system without the feature (the
// range then works without it), ENOMEM when committing found no memory.
[[nodiscard]] int advise_pages(void* start, std::size_t size, PageAdvice advice) noexcept;

}  // namespace quillmoor::dat
