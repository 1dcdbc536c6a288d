/*
 * Asks isatty whether a descriptor is a terminal; failure means no.
 */
#include "quillmoor_dat/terminal.h"

#include <unistd.h>

namespace quillmoor::dat {

bool is_terminal(NativeFile file) noexcept { return ::isatty(file) == 1; }

}  // namespace quillmoor::dat
