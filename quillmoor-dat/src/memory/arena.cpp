#include "memory/arena.h"

#include <algorithm>
#include <cerrno>

#include "quillmoor_dat/memory_advice.h"

namespace quillmoor::dat {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;
// Small pages are committed this many bytes at a time: one call instead of a fault a page, which
// on some virtual machines costs twice as much.
constexpr std::size_t kCommitStep = std::size_t{64} << 10;
// How far commit_ahead() goes past what is taken: a little, since what is never taken stays
// committed.
constexpr std::size_t kCommitAhead = 2 * kCommitStep;

constexpr std::size_t round_up(std::size_t n, std::size_t unit) noexcept {
  return (n + unit - 1) / unit * unit;
}

}  // namespace

tl::expected<Arena, IoError> Arena::reserve(std::size_t capacity, std::size_t dense) {
  // Nothing is committed up front: a reservation is an upper bound, and each part is written as
  // soon as it is taken, which commits it.
  auto memory = ByteBuffer::for_overwrite(capacity, 0);
  if (!memory) return tl::make_unexpected(std::move(memory.error()));
  Arena arena(std::move(*memory));
  // A buffer this large is on huge pages, from a 2 MiB boundary. They stop at the 2 MiB boundary
  // nearest the dense part's end: a page the tables fill at least half of is worth it.
  const auto base = reinterpret_cast<std::uintptr_t>(arena.memory_.data());
  if (capacity >= kHugePage && base % kHugePage == 0) {
    const std::size_t nearest =
        dense >= capacity ? capacity : (dense + kHugePage / 2) / kHugePage * kHugePage;
    const std::size_t huge = std::max(kHugePage, nearest);
    if (huge < capacity) {
      (void)advise_pages(arena.memory_.data() + huge, round_up(capacity, kPage) - huge,
                         PageAdvice::NoHugePages);
      arena.ready_ = huge;
    }
  }
  return arena;
}

void* Arena::take_bound(std::size_t n, std::size_t alignment, std::size_t filled) noexcept {
  alignas(64) static std::byte none[1];  // a valid place for nothing, even in an arena without room
  if (n == 0) return none;
  const auto at = reinterpret_cast<std::uintptr_t>(memory_.data()) + used_;
  const std::size_t pad = static_cast<std::size_t>(-at & (alignment - 1));
  const std::size_t left = memory_.size() - used_;
  if (pad > left || n > left - pad) return nullptr;
  const std::size_t start = used_ + pad;
  const std::size_t sure = start + std::min(filled, n);
  if (sure > start && sure > ready_ && !commit(start, sure)) return nullptr;
  used_ = start + n;
  return memory_.data() + start;
}

bool Arena::commit_ahead() noexcept {
  // A bound's unsure part may have taken used_ past ready_, its pages touched on the way.
  if (ready_ >= memory_.size() || ready_ >= used_ + kCommitAhead) return false;
  const std::size_t from = std::max(ready_, used_);
  return commit(from, from + 1);
}

bool Arena::commit(std::size_t from, std::size_t end) noexcept {
  // A gap left between the last commit and `from` is the unsure part of a bound: it stays to its
  // first touch.
  const std::size_t at = std::max(ready_, from / kPage * kPage);
  const std::size_t to = std::min(round_up(end, kCommitStep), memory_.size());
  // Refused only by a kernel that cannot do it (EINVAL): the pages then come on first touch. Out of
  // memory is a clear failure here rather than a process killed on a later touch.
  if (advise_pages(memory_.data() + at, to - at, PageAdvice::Commit) == ENOMEM) return false;
  ready_ = to;
  return true;
}

}  // namespace quillmoor::dat
