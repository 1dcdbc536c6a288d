/*
 * Lets a reader use the front of a buffer while another thread still fills it. The filler calls
 * begin(), then filled() with growing totals, then end(); the reader gets the span from bytes()
 * and waits until the part it needs is there. Both meet in the atomic `filled_`, which holds
 * either a byte count or one of the marks for not begun, complete and failed.
 */
#include "quillmoor_dat/fill_progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "quillmoor_dat/memory_advice.h"

namespace quillmoor::dat {

// The span is set before the release store, so a reader that sees the state leave kNotBegun also
// sees `bytes_`.
void FillProgress::begin(std::span<std::byte> bytes, std::size_t committed) noexcept {
  bytes_ = bytes;
  committed_ = std::min(committed, bytes.size());
  filled_.store(0, std::memory_order_release);
  filled_.notify_all();
}

// `n` is the total filled from the front, not the size of the last piece. The bytes must be
// written before this call, as the release store is what makes them visible.
void FillProgress::filled(std::size_t n) noexcept {
  filled_.store(n, std::memory_order_release);
  filled_.notify_all();
}

void FillProgress::end(bool complete) noexcept {
  if (abandoned()) return;
  filled_.store(complete ? kComplete : kFailed, std::memory_order_release);
  filled_.notify_all();
}

// Wakes a waiting reader with kFailed, then blocks until let_go() has been called, so the reader
// is done with the bytes on return. The reader's thread must not call this before let_go(): it
// would wait for itself.
void FillProgress::abandon() noexcept {
  abandoned_.store(true, std::memory_order_release);
  filled_.store(kFailed, std::memory_order_release);
  filled_.notify_all();
  while (!reader_gone_.load(std::memory_order_acquire)) reader_gone_.wait(false);
}

// The first caller to move `commit_` off kToDo does the work; others wait for its result and
// return the same answer.
bool FillProgress::commit_rest() noexcept {
  int state = kToDo;
  if (commit_.compare_exchange_strong(state, kCommitting, std::memory_order_acq_rel)) {
    // Whole pages within the bytes only; the filler touches the partial ones at either end
    // itself. Committing a page that is already there leaves it as it is.
    constexpr std::uintptr_t kPage = 4096;
    // The start rounds up and the end down. For 20000 bytes at address 4096 with 5000 committed,
    // `from` is 12288 and `to` is 20480: two pages.
    const auto from =
        (reinterpret_cast<std::uintptr_t>(bytes_.data()) + committed_ + kPage - 1) & ~(kPage - 1);
    const auto to = reinterpret_cast<std::uintptr_t>(bytes_.data() + bytes_.size()) & ~(kPage - 1);
    bool ok = true;
    // Only a kernel that cannot do it refuses (EINVAL): the pages then come on first touch.
    if (from < to)
      ok = advise_pages(reinterpret_cast<void*>(from), to - from, PageAdvice::Commit) != ENOMEM;
    state = ok ? kCommitted : kCommitFailed;
    commit_.store(state, std::memory_order_release);
    commit_.notify_all();
    return ok;
  }
  // The failed exchange has put the value it found into `state`.
  while (state == kToDo || state == kCommitting) {
    if (state == kCommitting) commit_.wait(kCommitting, std::memory_order_acquire);
    state = commit_.load(std::memory_order_acquire);
  }
  return state == kCommitted;
}

// Returns the latest state, so counts in between may be skipped; that does no harm, because they
// only grow during a fill.
std::size_t FillProgress::next_state(std::size_t from) noexcept {
  std::size_t state;
  while ((state = filled_.load(std::memory_order_acquire)) == from) filled_.wait(from);
  return state;
}

// Returns once the fill has begun, not when it is done: wait for a range before reading it. Empty
// when the fill has failed.
std::span<const std::byte> FillProgress::bytes() noexcept {
  const std::size_t state = next_state(kNotBegun);
  if (state == kFailed) return {};
  return bytes_;
}

// `ready_` is the count from the last successful wait, which often saves the atomic load. A failed
// fill gives false, since waiting would return at once.
bool FillProgress::would_wait(std::size_t n) const noexcept {
  if (n <= ready_) return false;
  const std::size_t state = filled_.load(std::memory_order_acquire);
  if (state == kNotBegun) return true;
  if (state == kFailed || state == kComplete) return false;
  return state < std::min(n, bytes_.size());
}

// A request past the end is cut to the buffer: 100 of 80 bytes waits for 80. The marks are tested
// before the count, since they are not numbers of bytes.
bool FillProgress::wait_slow(std::size_t n) noexcept {
  n = std::min(n, bytes_.size());
  for (std::size_t state = filled_.load(std::memory_order_acquire);; state = next_state(state)) {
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

// Counts do not end this wait, not even a full one: only end() or abandon() does.
bool FillProgress::wait_end() noexcept {
  for (std::size_t state = filled_.load(std::memory_order_acquire);; state = next_state(state)) {
    if (state == kFailed) return false;
    if (state == kComplete) return true;
  }
}

// Must be the reader's last act, as abandon() may return from here on and its caller may drop the
// bytes.
void FillProgress::let_go() noexcept {
  reader_gone_.store(true, std::memory_order_release);
  reader_gone_.notify_all();
}

}  // namespace quillmoor::dat
