#include "chunk_relay.h"

#include <atomic>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

namespace mimecat {

void write_chunks_in_order(OutputWriter& out, std::size_t chunks, std::size_t sink_size,
                           const std::function<bool(std::size_t, OutputWriter&)>& format) {
  // What `out` holds comes before every chunk.
  if (!out.flush()) return;
  if (chunks == 0) return;

  // The chunk whose output may be written now; `chunks` once the work has ended.
  std::atomic<std::size_t> turn{0};
  std::atomic<bool> stopped{false};
  const auto wait_for_turn = [&turn, &stopped](std::size_t chunk) {
    for (std::size_t now = turn.load(std::memory_order_acquire); now < chunk;
         now = turn.load(std::memory_order_acquire)) {
      turn.wait(now, std::memory_order_acquire);
    }
    return !stopped.load(std::memory_order_acquire);
  };
  const auto pass_to = [&turn](std::size_t chunk) {
    turn.store(chunk, std::memory_order_release);
    turn.notify_all();
  };
  const auto run = [&](std::size_t first, std::size_t step, OutputWriter& sink) {
    for (std::size_t chunk = first; chunk < chunks; chunk += step) {
      sink.gate_next_write([&wait_for_turn, chunk] { return wait_for_turn(chunk); });
      const bool more = format(chunk, sink);
      if (!wait_for_turn(chunk)) {
        sink.discard();  // an earlier chunk stopped the work: nothing after it is written
        return;
      }
      (void)sink.flush();
      if (!more || sink.failed()) {
        stopped.store(true, std::memory_order_release);
        pass_to(chunks);
        return;
      }
      pass_to(chunk + 1);
    }
  };

  std::optional<OutputWriter> even;
  std::optional<OutputWriter> odd;
  std::jthread helper;
  try {
    even.emplace(out.descriptor(), sink_size);
    odd.emplace(out.descriptor(), sink_size);
    helper = std::jthread([&] { run(1, 2, *odd); });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  if (!helper.joinable()) {
    // No second thread, or no memory for the sinks: every chunk straight into `out`, in order.
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
      if (!format(chunk, out) || out.failed()) return;
    }
    return;
  }
  run(0, 2, *even);
  helper.join();
  // The first failed write stopped the work, so at most one sink holds an error.
  out.adopt_error(*even);
  out.adopt_error(*odd);
}

}  // namespace mimecat
