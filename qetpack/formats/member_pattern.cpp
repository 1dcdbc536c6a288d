#include "formats/member_pattern.h"

#include <cctype>
#include <cstddef>
#include <optional>

namespace qetpack {
namespace {

// Whether byte `c` is of the class [:name:], as in the C locale.
std::optional<bool> in_class(std::string_view name, unsigned char c) {
  struct Class {
    std::string_view name;
    int (*test)(int);
  };
  static constexpr Class kClasses[] = {
      {"alnum", std::isalnum}, {"alpha", std::isalpha}, {"blank", std::isblank},
      {"cntrl", std::iscntrl}, {"digit", std::isdigit}, {"graph", std::isgraph},
      {"lower", std::islower}, {"print", std::isprint}, {"punct", std::ispunct},
      {"space", std::isspace}, {"upper", std::isupper}, {"xdigit", std::isxdigit}};
  for (const Class& known : kClasses) {
    if (known.name == name) return known.test(c) != 0;
  }
  return std::nullopt;
}

enum class Bracket { Match, Miss, Open, Invalid };

// Matches `c` against the bracket expression opening at pattern[at] ('['); sets `end` past its
// ']'. Open when it is not closed: the '[' is then an ordinary byte. Invalid when it names an
// unknown class: the pattern then matches nothing.
Bracket bracket(std::string_view pattern, std::size_t at, unsigned char c, std::size_t& end) {
  std::size_t i = at + 1;
  const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  bool matched = false;
  for (bool first = true;; first = false) {
    if (i >= pattern.size()) return Bracket::Open;
    if (pattern[i] == ']' && !first) break;
    if (pattern.substr(i, 2) == "[:") {
      // A class is "[:" lower-case letters ":]"; anything else makes the '[' an ordinary member.
      std::size_t close = i + 2;
      while (close < pattern.size() && pattern[close] >= 'a' && pattern[close] <= 'z') ++close;
      if (pattern.substr(close, 2) == ":]") {
        const auto in = in_class(pattern.substr(i + 2, close - i - 2), c);
        if (!in) return Bracket::Invalid;
        matched = matched || *in;
        i = close + 2;
        continue;
      }
    }
    if (pattern[i] == '\\' && ++i >= pattern.size()) return Bracket::Open;
    const auto low = static_cast<unsigned char>(pattern[i++]);
    unsigned char high = low;
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      ++i;
      if (pattern[i] == '\\' && ++i >= pattern.size()) return Bracket::Open;
      high = static_cast<unsigned char>(pattern[i++]);
    }
    matched = matched || (low <= c && c <= high);
  }
  end = i + 1;
  return matched != negated ? Bracket::Match : Bracket::Miss;
}

// A shell pattern whose '*' and '?' match '/' too. Only the last '*' is ever backtracked to,
// which is enough when '*' matches any byte: the time is at most the product of the lengths,
// where trying every '*' at every place grows exponentially with hostile patterns.
bool glob_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::optional<std::pair<std::size_t, std::size_t>> star;  // past the last '*', and where it began
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star.emplace(++p, t);
      continue;
    }
    if (p < pattern.size()) {
      const auto c = static_cast<unsigned char>(text[t]);
      std::size_t next = p + 1;
      bool one = false;
      if (pattern[p] == '?') {
        one = true;
      } else if (pattern[p] == '[') {
        const Bracket in = bracket(pattern, p, c, next);
        if (in == Bracket::Invalid) return false;
        one = in == Bracket::Open ? c == '[' : in == Bracket::Match;
      } else if (pattern[p] == '\\' && p + 1 < pattern.size()) {
        one = static_cast<unsigned char>(pattern[p + 1]) == c;
        next = p + 2;
      } else {
        one = static_cast<unsigned char>(pattern[p]) == c;
      }
      if (one) {
        p = next;
        ++t;
        continue;
      }
    }
    if (!star) return false;
    p = star->first;
    t = ++star->second;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool MemberPatterns::matches(std::string_view path) {
  if (choose_all()) return true;
  bool chosen = false;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    // Every pattern is tried, so that each one that would have chosen the member counts as used.
    if (glob_matches(patterns_[i], path)) {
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
