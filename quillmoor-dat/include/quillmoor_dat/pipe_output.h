// Output that goes into a pipe: the pipe's buffer, and handing the reader the end early.
#pragma once

#include <cstddef>
#include <optional>

#include "quillmoor_dat/file_descriptor.h"

namespace quillmoor::dat {

// Raises the buffer of the pipe that `fd` writes into toward `wanted` bytes, as far as the system
// lets this user (fs/pipe-max-size, the user's share of pipe memory); never lowers it. Best effort:
// where the system refuses, the pipe stays as it was and works as before. The buffer's size
// afterwards, or nothing when `fd` is not a pipe.
std::optional<std::size_t> widen_pipe(NativeFile fd, std::size_t wanted) noexcept;

// When `fd` writes into a pipe, puts /dev/null in its place: the reader sees the end of the output
// now, not once this process has given back all its memory, which comes before its descriptors
// are closed at exit. Later writes to `fd` go nowhere. Does nothing when `fd` is not a pipe or
// /dev/null cannot be opened.
void end_pipe_output(NativeFile fd) noexcept;

}  // namespace quillmoor::dat
