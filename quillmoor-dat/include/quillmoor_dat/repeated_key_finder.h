// Finds the keys of a chat pose table map that repeat an earlier key, for tools that rebuild a
// table and must say which entries the client's maps shadow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quillmoor::dat {

// Two keys are the same when their stored texts decode alike (decode_client_text), whatever their
// bytes: the client keeps one of them. Keys come in stored order, and answers come late: add()
// settles the key kLag places back, which lets the lookups of a large map overlap instead of
// waiting on memory one by one; finish() settles the rest. The stored bytes must stay alive and
// unchanged until finish() returns.
class RepeatedKeyFinder {
 public:
  static constexpr std::size_t kLag = 16;
  static constexpr std::size_t kNone = SIZE_MAX;

  // `bound`: at most this many keys will be added.
  explicit RepeatedKeyFinder(std::size_t bound);
  ~RepeatedKeyFinder();
  RepeatedKeyFinder(RepeatedKeyFinder&&) noexcept;
  RepeatedKeyFinder& operator=(RepeatedKeyFinder&&) noexcept;

  // Ready for another map of at most `bound` keys, reusing the memory (and so the pages).
  void reset(std::size_t bound);

  // Adds the next key, as stored. `ascii`: the caller knows the bytes are ASCII, hence their own
  // decoding. Returns the index of the key kLag places back when it repeats an earlier key, else
  // kNone.
  std::size_t add(std::string_view stored, bool ascii = false);

  // After the last add(): calls on_repeat(index) for each repeat among the keys add() has not
  // answered for, in order.
  template <typename OnRepeat>
  void finish(OnRepeat&& on_repeat) {
    for (std::size_t i = next_late_repeat(); i != kNone; i = next_late_repeat()) on_repeat(i);
  }

 private:
  // Settles the next key add() has not answered for, on to the first repeat: its index, or kNone
  // once every key is settled.
  std::size_t next_late_repeat();

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillmoor::dat
