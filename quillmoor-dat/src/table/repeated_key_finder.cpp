#include "quillmoor_dat/repeated_key_finder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <string>
#include <vector>

#include "quillmoor_dat/client_text.h"
#include "table/text_hash_map.h"  // hash_text

namespace quillmoor::dat {

// An open-addressing set of the keys seen so far. A slot holds the key's index + 1 under the top
// bits of its hash, so most mismatches are settled without touching the key's text.
struct RepeatedKeyFinder::State {
  static constexpr std::uint32_t kIndexBits = 17;  // index + 1, up to 65,536
  static constexpr std::uint32_t kIndexMask = (1u << kIndexBits) - 1;

  // True when key i repeats an earlier one; records it otherwise.
  bool settle(std::size_t i) {
    const std::uint64_t hash = hashes[i % kLag];
    const std::uint32_t tag = static_cast<std::uint32_t>(hash >> (64 - (32 - kIndexBits)))
                              << kIndexBits;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const std::uint32_t slot = slots[at];
      if (slot == 0) {
        slots[at] = tag | static_cast<std::uint32_t>(i + 1);
        return false;
      }
      if ((slot & ~kIndexMask) == tag && keys[(slot & kIndexMask) - 1] == keys[i]) return true;
    }
  }

  std::deque<std::string> changed;   // keys whose decoding differs from their stored bytes
  std::vector<std::uint32_t> slots;  // 0 = empty
  std::size_t mask = 0;
  std::vector<std::string_view> keys;        // decoded, by index
  std::array<std::uint64_t, kLag> hashes{};  // of the keys not settled yet, by index % kLag
  std::size_t settled = 0;                   // keys settled so far
};

RepeatedKeyFinder::RepeatedKeyFinder(std::size_t bound) : state_(std::make_unique<State>()) {
  reset(bound);
}

RepeatedKeyFinder::~RepeatedKeyFinder() = default;
RepeatedKeyFinder::RepeatedKeyFinder(RepeatedKeyFinder&&) noexcept = default;
RepeatedKeyFinder& RepeatedKeyFinder::operator=(RepeatedKeyFinder&&) noexcept = default;

void RepeatedKeyFinder::reset(std::size_t bound) {
  State& s = *state_;
  s.slots.assign(std::bit_ceil(std::max<std::size_t>(16, 2 * bound)), 0);
  s.mask = s.slots.size() - 1;
  s.keys.clear();
  s.keys.reserve(bound);
  s.settled = 0;
  s.changed.clear();
}

std::size_t RepeatedKeyFinder::add(std::string_view stored, bool ascii) {
  State& s = *state_;
  // A view of the stored bytes when decoding changes nothing (nearly always), else a copy.
  std::string_view key = stored;
  if (!ascii) {
    std::string decoded;
    decode_client_text(stored, decoded);
    if (decoded != stored) key = s.changed.emplace_back(std::move(decoded));
  }
  const std::uint64_t hash = hash_text(key);
  __builtin_prefetch(&s.slots[hash & s.mask]);
  std::size_t repeat = kNone;
  if (s.keys.size() >= kLag) {
    const std::size_t i = s.settled++;
    if (s.settle(i)) repeat = i;
  }
  s.hashes[s.keys.size() % kLag] = hash;  // the place the settled key left
  s.keys.push_back(key);
  return repeat;
}

std::size_t RepeatedKeyFinder::next_late_repeat() {
  State& s = *state_;
  while (s.settled < s.keys.size()) {
    const std::size_t i = s.settled++;
    if (s.settle(i)) return i;
  }
  return kNone;
}

}  // namespace quillmoor::dat
