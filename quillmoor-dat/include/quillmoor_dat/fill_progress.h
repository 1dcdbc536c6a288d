// A buffer that one thread fills front to back while another reads what is already written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quillmoor::dat {

// The filler calls begin() once, then filled() as the bytes arrive in order; whoever started the
// fill calls end() once it stops. The reader calls bytes() first, then wait_for() before it reads,
// and let_go() when it reads no more. Steps of a few hundred KiB keep the waits out of profiles.
//
// The buffer's memory may be committed in two parts: the filler commits the front itself, and the
// rest is committed by commit_rest(), which the reader calls while it waits for the first bytes
// and the filler calls before it writes there. Committing is the zero-fill of fresh pages, a good
// part of a large fill's time: so it runs on both cores at once.
//
// Whoever starts the fill says how many threads the filler may use: more than one only when the
// reader leaves a core idle, since the filler's second thread competes with the reader for it.
class FillProgress {
 public:
  explicit FillProgress(unsigned fill_threads = 1) noexcept : fill_threads_(fill_threads) {}
  FillProgress(const FillProgress&) = delete;
  FillProgress& operator=(const FillProgress&) = delete;

  // The filler's side. The memory of `bytes` is committed up to `committed` (all of it unless
  // told); commit_rest() commits the rest.
  void begin(std::span<std::byte> bytes, std::size_t committed = SIZE_MAX) noexcept;
  // The first `n` bytes are written.
  void filled(std::size_t n) noexcept;
  // complete: every byte was written; otherwise some never will be. Once abandoned, stays so.
  void end(bool complete) noexcept;
  // Ends the fill as incomplete, then waits until the reader has let go, so that the filler may
  // write the bytes again (a second opinion on a failed fill).
  void abandon() noexcept;

  // Either side: commits the memory of the bytes past begin()'s `committed`, once, by whichever
  // side comes first (the other waits for it). False when the system has no memory for them: the
  // filler must not write there then.
  bool commit_rest() noexcept;

  // The reader's side.
  // The bytes begin() named, once it has; empty when the fill ended before.
  std::span<const std::byte> bytes() noexcept;
  // True once the first `n` bytes (at most all of them) are written; false when they never will.
  bool wait_for(std::size_t n) noexcept { return n <= ready_ || wait_slow(n); }
  // Whether wait_for(n) would wait now: the bytes are not written yet and the fill goes on. For a
  // reader with other work to do meanwhile.
  bool would_wait(std::size_t n) const noexcept;
  // Waits for end(): true when every byte was written.
  bool wait_end() noexcept;
  void let_go() noexcept;

  // Threads the filler may use, this one included.
  unsigned fill_threads() const noexcept { return fill_threads_; }

  // After the fill: whether abandon() was called, so that what the reader made is void.
  bool abandoned() const noexcept { return abandoned_.load(std::memory_order_acquire); }

 private:
  static constexpr std::size_t kNotBegun = SIZE_MAX;
  static constexpr std::size_t kFailed = SIZE_MAX - 1;
  static constexpr std::size_t kComplete = SIZE_MAX - 2;  // above any count of bytes

  bool wait_slow(std::size_t n) noexcept;
  // Waits until the state is no longer `from`, and returns it.
  std::size_t next_state(std::size_t from) noexcept;

  const unsigned fill_threads_;
  std::span<std::byte> bytes_;  // written before filled_ first leaves kNotBegun
  std::size_t committed_ = 0;   // likewise
  enum Commit : int { kToDo, kCommitting, kCommitted, kCommitFailed };
  std::atomic<int> commit_{kToDo};
  std::atomic<std::size_t> filled_{kNotBegun};
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> reader_gone_{false};
  std::size_t ready_ = 0;  // the reader's: bytes it has seen written
};

}  // namespace quillmoor::dat
