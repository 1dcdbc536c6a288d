// Members chosen by pattern, for list and extract --all: shell globs matched against the path
// extract --all gives an entry (eor/portal/0x0E000007, with its % escapes), so a pattern is
// tried on a listing of the folder before it is used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qetpack {

class MemberPatterns {
 public:
  explicit MemberPatterns(std::vector<std::string> patterns)
      : patterns_(std::move(patterns)), used_(patterns_.size(), false) {}

  // No patterns choose every member.
  bool choose_all() const noexcept { return patterns_.empty(); }

  // Whether `path` is chosen; each pattern that matches it counts as used. '*' and '?' match '/'
  // as well, as tar's do, so eor/* takes every namespace below eor.
  bool matches(std::string_view path);

  // The first pattern that has matched nothing, for the error tar gives; empty when all have.
  std::string unused() const;

 private:
  std::vector<std::string> patterns_;
  std::vector<bool> used_;
};

}  // namespace qetpack
