// Output made in chunks on two threads and written in order.
#pragma once

#include <cstddef>
#include <functional>

#include "output.h"

namespace mimecat {

// Writes chunks 0 .. chunks - 1 to `out`'s descriptor after what `out` holds, in order: two
// threads each make every other chunk into a writer of their own, and they take turns writing,
// so the bytes are those one thread would write. It pays where making a chunk costs more than
// writing it: a listing's rows, which wait on scattered memory reads that two cores overlap.
//
// `make(chunk, writer)` writes chunk `chunk` into `writer`, and should stop once writer.failed().
// It runs on both threads at once, for different chunks. With `threads` below 2, or when no
// thread can be started, every chunk is made on this thread into `out`. On return nothing more is
// made or written, and `out` holds the first write error, as one writer would. An exception from
// `make` stops both and is rethrown here.
void write_chunks_in_order(
    OutputWriter& out, std::size_t chunks, unsigned threads,
    const std::function<void(std::size_t chunk, OutputWriter& writer)>& make);

}  // namespace mimecat
