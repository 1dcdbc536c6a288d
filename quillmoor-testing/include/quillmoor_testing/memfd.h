// An anonymous in-memory file, for handing test bytes to code that wants a descriptor.
#pragma once

#include <string_view>

#include "quillmoor_dat/file_descriptor.h"

namespace quillmoor::testing {

// A file holding `bytes`, positioned at its end; throws std::runtime_error when one cannot be made.
dat::FileDescriptor memfd_with(std::string_view bytes);

}  // namespace quillmoor::testing
