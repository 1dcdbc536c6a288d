// Output made in numbered chunks on two threads, written in order.
#pragma once

#include <cstddef>
#include <functional>

#include "output.h"

namespace mimecat {

// Calls format(chunk, sink) for chunk = 0 .. chunks - 1, the odd chunks on a second thread, and
// writes what each chunk made to `out`'s descriptor in chunk order: the bytes are those of one
// thread formatting every chunk into `out`. Each thread formats into a sink of its own
// (`sink_size` bytes) while the other writes, so memory stays at two sinks whatever the chunks
// hold; a chunk that outgrows its sink waits for its turn and goes on writing. format returns false
// to stop: no later chunk is written. A write error ends up in `out`. On this thread alone when no
// second one can start.
void write_chunks_in_order(
    OutputWriter& out, std::size_t chunks, std::size_t sink_size,
    const std::function<bool(std::size_t chunk, OutputWriter& sink)>& format);

}  // namespace mimecat
