/*
 * Puts the given bytes into an anonymous in-memory file and hands its owning descriptor to the
 * caller; a failed creation or write throws.
 */
#include "quillmoor_testing/memfd.h"

#include <sys/mman.h>

#include <stdexcept>

namespace quillmoor::testing {

dat::FileDescriptor memfd_with(std::string_view bytes) {
  dat::FileDescriptor fd(::memfd_create("quillmoor-test", MFD_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error("memfd_create failed");
  if (!dat::write_all(fd.get(), bytes)) throw std::runtime_error("write to memfd failed");
  return fd;
}

}  // namespace quillmoor::testing
