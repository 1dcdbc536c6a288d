#include "formats/member_pattern.h"

#ifdef _WIN32
#include <cctype>
#else
#include <fnmatch.h>
#endif

namespace qetpack {
namespace {

#ifdef _WIN32
// Windows' C runtime has no fnmatch. The same glob here, byte by byte as fnmatch reads it in the C
// locale with no flags: '*' and '?' match '/' and a leading '.', a backslash quotes what follows,
// a '[' without its ']' is an ordinary character.
constexpr std::size_t kNone = std::string_view::npos;

bool in_class(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// The length of the bracket expression that `p` starts with, kNone when it has no closing ']';
// `in` tells whether it takes `c`.
std::size_t bracket(std::string_view p, unsigned char c, bool& in) {
  std::size_t i = 1;
  const bool negate = i < p.size() && (p[i] == '!' || p[i] == '^');
  if (negate) ++i;
  bool found = false;
  for (bool first = true; i < p.size() && (first || p[i] != ']'); first = false) {
    if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      if (const std::size_t end = p.find(":]", i + 2); end != kNone) {
        found = found || in_class(p.substr(i + 2, end - i - 2), c);
        i = end + 2;
        continue;
      }
    }
    auto take = [&] {
      if (p[i] == '\\' && i + 1 < p.size()) ++i;
      return static_cast<unsigned char>(p[i++]);
    };
    const unsigned char low = take();
    unsigned char high = low;
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      high = take();
    }
    found = found || (low <= c && c <= high);
  }
  if (i >= p.size()) return kNone;
  in = found != negate;
  return i + 1;
}

bool glob_matches(std::string_view p, std::string_view t) {
  // '*' matches '/' too, so only the last star need be moved on when the rest does not match.
  std::size_t pi = 0, ti = 0, star = kNone, star_text = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      if (p[pi] == '*') {
        star = ++pi;
        star_text = ti;
        continue;
      }
      if (p[pi] == '?') {
        ++pi, ++ti;
        continue;
      }
      bool in = false;
      const std::size_t length =
          p[pi] == '[' ? bracket(p.substr(pi), static_cast<unsigned char>(t[ti]), in) : kNone;
      if (length != kNone) {
        if (in) {
          pi += length, ++ti;
          continue;
        }
      } else {
        const std::size_t step = p[pi] == '\\' && pi + 1 < p.size() ? 2 : 1;
        if (p[pi + step - 1] == t[ti]) {
          pi += step, ++ti;
          continue;
        }
      }
    }
    if (star == kNone) return false;
    pi = star;
    ti = ++star_text;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}
#else
bool glob_matches(const std::string& pattern, const std::string& text) {
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}
#endif

}  // namespace

bool MemberPatterns::matches(std::string_view path) {
  if (choose_all()) return true;
  const std::string text(path);  // fnmatch takes C strings
  bool chosen = false;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    // Every pattern is tried, so that each one that would have chosen the member counts as used.
    if (glob_matches(patterns_[i], text)) {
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
