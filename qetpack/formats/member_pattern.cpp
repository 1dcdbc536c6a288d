#include "formats/member_pattern.h"

#include <fnmatch.h>

namespace qetpack {

bool MemberPatterns::matches(std::string_view path) {
  if (choose_all()) return true;
  const std::string text(path);
  bool chosen = false;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    // Every pattern is tried, so that each one that would have chosen the member counts as used.
    if (::fnmatch(patterns_[i].c_str(), text.c_str(), 0) == 0) {
      used_[i] = true;
      chosen = true;
    }
  }
  return chosen;
}

std::string MemberPatterns::unused() const {
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    if (!used_[i]) return patterns_[i];
  }
  return {};
}

}  // namespace qetpack
