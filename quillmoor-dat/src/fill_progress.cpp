/*
 * Lets a reader use a buffer while another thread is still filling it. The one atomic filled_
 * holds either a byte count or a marker for not begun, failed or complete; the filler stores it
 * with release and the reader loads it with acquire, so the bytes behind a count are visible with
 * it.
 */
#include "quillmoor_dat/fill_progress.h"

#include <algorithm>

namespace quillmoor::dat {

// bytes_ is set before the store that ends kNotBegun, so a reader woken by it sees the span.
void FillProgress::begin(std::span<const std::byte> bytes) noexcept {
  bytes_ = bytes;
  filled_.store(0, std::memory_order_release);
  filled_.notify_all();
}

// n is the total so far, not an increment: it replaces the old count.
void FillProgress::filled(std::size_t n) noexcept {
  filled_.store(n, std::memory_order_release);
  filled_.notify_all();
}

void FillProgress::end(bool complete) noexcept {
  if (abandoned()) return;
  filled_.store(complete ? kComplete : kFailed, std::memory_order_release);
  filled_.notify_all();
}

// Fails the waiting reader, then blocks until let_go(); without that call it never returns.
void FillProgress::abandon() noexcept {
  abandoned_.store(true, std::memory_order_release);
  filled_.store(kFailed, std::memory_order_release);
  filled_.notify_all();
  while (!reader_gone_.load(std::memory_order_acquire)) reader_gone_.wait(false);
}

std::size_t FillProgress::next_state(std::size_t from) noexcept {
  std::size_t state;
  while ((state = filled_.load(std::memory_order_acquire)) == from) filled_.wait(from);
  return state;
}

std::span<const std::byte> FillProgress::bytes() noexcept {
  const std::size_t state = next_state(kNotBegun);
  if (state == kFailed) return {};
  return bytes_;
}

bool FillProgress::wait_slow(std::size_t n) noexcept {
  n = std::min(n, bytes_.size());
  for (std::size_t state = filled_.load(std::memory_order_acquire);; state = next_state(state)) {
    // Not a spin: continue runs next_state(), which sleeps until the value changes.
    if (state == kNotBegun) continue;
    if (state == kFailed) return false;
    if (state == kComplete) {
      ready_ = kComplete;
      return true;
    }
    if (state >= n) {
      ready_ = state;
      return true;
    }
  }
}

bool FillProgress::wait_end() noexcept {
  for (std::size_t state = filled_.load(std::memory_order_acquire);; state = next_state(state)) {
    if (state == kFailed) return false;
    if (state == kComplete) return true;
  }
}

void FillProgress::let_go() noexcept {
  reader_gone_.store(true, std::memory_order_release);
  reader_gone_.notify_all();
}

}  // namespace quillmoor::dat
