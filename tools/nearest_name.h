// The name a mistyped one most likely meant, among many: for "did you mean" hints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qetpack {

// Names are compared by characters (UTF-8 code points), ASCII letters without regard to case. The
// nearest name to a query is one that differs only in case, else one a single edit away: a
// character inserted, deleted or replaced, or two neighbours swapped ("Wvae" for "Wave"). Ties go
// to the name given first. Names of more than kMaxLength characters get no hint, nor do empty ones.
//
// Built once, a lookup costs about the same whatever the number of names: each name is indexed by
// itself and by each way of deleting one of its characters, and two names one edit apart always
// share one of those.
class NearestNames {
 public:
  static constexpr std::size_t kMaxLength = 32;

  // `names` must outlive the finder.
  explicit NearestNames(std::span<const std::string_view> names);

  std::optional<std::string_view> find(std::string_view name) const;

 private:
  struct Variant {
    std::uint64_t hash;
    std::uint32_t name;  // index into names_
    friend bool operator<(const Variant& a, const Variant& b) {
      return a.hash != b.hash ? a.hash < b.hash : a.name < b.name;
    }
  };

  std::span<const std::string_view> names_;
  std::vector<Variant> variants_;  // sorted
};

// The same for a single lookup.
std::optional<std::string_view> nearest_name(std::string_view name,
                                             std::span<const std::string_view> names);

}  // namespace qetpack
