#include "quillmoor_dat/memory_advice.h"

#include <cerrno>

namespace quillmoor::dat {

// Large pages need a privilege ordinary users lack: the huge-page hints are hints not taken
// (EINVAL, as from a system without the feature). The library's memory is committed when it is
// allocated here (a reserved page that is not committed cannot be written), so there is nothing
// to commit later.
int advise_pages(void*, std::size_t, PageAdvice advice) noexcept {
  return advice == PageAdvice::Commit ? 0 : EINVAL;
}

}  // namespace quillmoor::dat
