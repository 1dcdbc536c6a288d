// The known name nearest to a mistyped one: for "a similar ... exists" tips among a few names, and
// "did you mean" hints among many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillmoor::content {

// Levenshtein distance: the fewest insertions, deletions and substitutions of bytes that turn `a`
// into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate fewest edits away from `name`, when it is at most `max_distance` away; of equally
// near candidates, the first.
std::optional<std::string_view> nearest_name(std::string_view name,
                                             std::span<const std::string_view> candidates,
                                             std::size_t max_distance = 2);

// Names are compared by characters (UTF-8 code points), ASCII letters without regard to case. The
// nearest name to a query is one that differs only in case, else one a single edit away: a
// character inserted, deleted or replaced, or two neighbours swapped ("Wvae" for "Wave"). Ties go
// to the name given first. Names of more than kMaxLength characters get no hint, nor do empty ones.
//
// Built once, a lookup costs about the same whatever the names: each name is indexed by itself and
// by each place one of its characters can be deleted from, and a lookup asks only for the keys a
// name one edit away must have, so that it never walks names that share a key by chance.
class NearestNames {
 public:
  static constexpr std::size_t kMaxLength = 32;

  // `names` must outlive the finder.
  explicit NearestNames(std::span<const std::string_view> names);

  std::optional<std::string_view> find(std::string_view name) const;

 private:
  static constexpr std::uint8_t kWhole = 0xFF;  // Variant::deleted of the name itself

  struct Variant {
    std::uint64_t hash;    // of the folded name less the character at `deleted`
    std::uint8_t deleted;  // a place in the name, or kWhole
    std::uint32_t name;    // index into names_
    friend bool operator<(const Variant& a, const Variant& b) {
      if (a.hash != b.hash) return a.hash < b.hash;
      return a.deleted != b.deleted ? a.deleted < b.deleted : a.name < b.name;
    }
  };

  std::span<const std::string_view> names_;
  std::vector<Variant> variants_;  // sorted
};

}  // namespace quillmoor::content
