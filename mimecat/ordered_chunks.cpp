#include "ordered_chunks.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "quillmoor_dat/threads.h"

namespace mimecat {
namespace {

inline void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Whose turn it is to write: the chunk whose output goes next, or kStopped once a writer failed.
class Turns {
 public:
  static constexpr std::size_t kStopped = SIZE_MAX;
  // Several chunks' making: beyond it the other thread is held up for longer, and sleeping costs
  // nothing that matters.
  static constexpr std::chrono::microseconds kSpinFor{2000};

  // Waits until `chunk` may write; false when the run stopped first. A turn usually comes within
  // a chunk's making, so it is awaited awake: waking a sleeping thread can take a virtual machine
  // longer than a chunk takes to make, and the two threads would then take turns sleeping.
  bool wait_for(std::size_t chunk) noexcept {
    const auto give_up = std::chrono::steady_clock::now() + kSpinFor;
    for (unsigned spins = 1;; ++spins) {
      const std::size_t now = turn_.load(std::memory_order_acquire);
      if (now == chunk) return true;
      if (now == kStopped) return false;
      if (spins % 64 != 0) {
        pause();
        continue;
      }
      if (std::chrono::steady_clock::now() < give_up) {
        // Yields rather than spins: should both threads share one CPU, the other runs, and, both
        // being runnable, the scheduler soon moves one of them to a free CPU.
        std::this_thread::yield();
        continue;
      }
      turn_.wait(now, std::memory_order_acquire);
    }
  }
  // From the writer holding the turn; nothing once the run stopped, which a thread may do at any
  // time (an exception), so that a stop is never undone.
  void pass(std::size_t from, std::size_t next) noexcept {
    if (turn_.compare_exchange_strong(from, next, std::memory_order_release,
                                      std::memory_order_relaxed))
      turn_.notify_all();
  }
  void stop() noexcept {
    turn_.store(kStopped, std::memory_order_release);
    turn_.notify_all();
  }

 private:
  std::atomic<std::size_t> turn_{0};
};

// One thread's share: chunks first, first + 2, ... made into `writer`, each written when its turn
// comes. The writer waits for its turn itself when a chunk outgrows its buffer.
void make_share(std::size_t first, std::size_t chunks, Turns& turns, OutputWriter& writer,
                const std::function<void(std::size_t, OutputWriter&)>& make) {
  std::size_t current = first;
  const std::function<bool()> gate = [&turns, &current] { return turns.wait_for(current); };
  writer.set_gate(&gate);
  try {
    for (; current < chunks; current += 2) {
      make(current, writer);
      (void)writer.flush();  // through the gate, so in turn; an error or a stop shows in failed()
      if (writer.failed()) break;
      turns.pass(current, current + 1);
    }
  } catch (...) {
    writer.set_gate(nullptr);
    turns.stop();
    throw;
  }
  writer.set_gate(nullptr);
  // A writer stopped by the other's failure has nothing to add; one that failed itself wakes the
  // other, which may be waiting for a turn that will not come.
  if (writer.failed()) turns.stop();
}

}  // namespace

void write_chunks_in_order(OutputWriter& out, std::size_t chunks, unsigned threads,
                           const std::function<void(std::size_t, OutputWriter&)>& make) {
  const auto on_one_thread = [&] {
    for (std::size_t chunk = 0; chunk < chunks && !out.failed(); ++chunk) make(chunk, out);
  };
  if (threads < 2 || chunks < 2) return on_one_thread();

  std::unique_ptr<OutputWriter> other;
  try {
    other = std::make_unique<OutputWriter>(out.fd());
  } catch (const std::bad_alloc&) {
    return on_one_thread();
  }
  Turns turns;
  // Off this CPU: else the scheduler often keeps the two turn-takers on one.
  quillmoor::dat::HelperThread helper;
  if (!helper.start([&](std::stop_token) { make_share(1, chunks, turns, *other, make); },
                    quillmoor::dat::HelperThread::Place::OffThisCpu))
    return on_one_thread();
  make_share(0, chunks, turns, out, make);  // on a throw, the helper is joined on the way out
  helper.join();
  out.take_error_of(*other);
}

}  // namespace mimecat
