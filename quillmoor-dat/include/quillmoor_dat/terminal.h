// Whether an output is a terminal a person reads, for choosing colour.
#pragma once

#include "quillmoor_dat/file_descriptor.h"

namespace quillmoor::dat {

bool is_terminal(NativeFile file) noexcept;

}  // namespace quillmoor::dat
