// Starting the write of a file's dirty pages to disk early, so that the sync that makes the file
// durable finds little left to write.
#pragma once

#include <cstdint>

#include "quillmoor_dat/file_descriptor.h"

namespace quillmoor::dat {

// Starts writing `length` bytes of `fd` from `offset` to disk and returns at once, without waiting
// for the disk. Best effort: false when the file takes no such request (a pipe, a memory file);
// nothing about the file changes either way.
bool start_write_back(NativeFile fd, std::uint64_t offset, std::uint64_t length) noexcept;

}  // namespace quillmoor::dat
