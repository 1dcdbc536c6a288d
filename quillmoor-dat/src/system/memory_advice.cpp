#include "quillmoor_dat/memory_advice.h"

#include <cerrno>

#include "system/env.h"

namespace quillmoor::dat {

int advise_pages(void* start, std::size_t size, PageAdvice advice) noexcept {
  const int native = advice == PageAdvice::HugePages     ? MADV_HUGEPAGE
                     : advice == PageAdvice::NoHugePages ? MADV_NOHUGEPAGE
                                                         : MADV_POPULATE_WRITE;
  // Through env(), so that tests refusing the advice see the paths without it.
  return env().advise(start, size, native) == 0 ? 0 : errno;
}

}  // namespace quillmoor::dat
