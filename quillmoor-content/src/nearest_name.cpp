#include "quillmoor_content/nearest_name.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace quillmoor::content {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<std::string_view> nearest_name(std::string_view name,
                                             std::span<const std::string_view> candidates,
                                             std::size_t max_distance) {
  std::optional<std::string_view> nearest;
  std::size_t best = max_distance + 1;
  for (std::string_view candidate : candidates) {
    const std::size_t distance = edit_distance(name, candidate);
    if (distance < best) {
      best = distance;
      nearest = candidate;
    }
  }
  return nearest;
}

namespace {

// Code points with ASCII letters lowered. A byte that does not start a valid sequence stands for
// itself, as a value no code point takes, so any bytes compare.
std::u32string folded(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = byte < 0x80         ? 1
                               : byte >> 5 == 0x6  ? 2
                               : byte >> 4 == 0xE  ? 3
                               : byte >> 3 == 0x1E ? 4
                                                   : 0;
    bool valid = length != 0 && i + length <= text.size();
    char32_t c = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = next >> 6 == 0x2;
      c = c << 6 | (next & 0x3F);
    }
    if (!valid) {
      out.push_back(0x110000 + byte);
      ++i;
      continue;
    }
    out.push_back(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    i += length;
  }
  return out;
}

// FNV-1a over the code points, skipping the one at `skip` (npos: none).
std::uint64_t hash_without(const std::u32string& text, std::size_t skip) {
  std::uint64_t h = 14695981039346656037ULL;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == skip) continue;
    for (int shift = 0; shift < 32; shift += 8) {
      h ^= (text[i] >> shift) & 0xFF;
      h *= 1099511628211ULL;
    }
  }
  return h;
}

// The edit distance with adjacent swaps counting one edit (optimal string alignment), or 2 for
// anything beyond one edit.
std::size_t distance_up_to_one(const std::u32string& a, const std::u32string& b) {
  if (a == b) return 0;
  const std::u32string& longer = a.size() >= b.size() ? a : b;
  const std::u32string& shorter = a.size() >= b.size() ? b : a;
  if (longer.size() - shorter.size() > 1) return 2;
  std::size_t i = 0;
  while (i < shorter.size() && shorter[i] == longer[i]) ++i;
  const auto same_from = [](const std::u32string& x, std::size_t xi, const std::u32string& y,
                            std::size_t yi) {
    return std::u32string_view(x).substr(xi) == std::u32string_view(y).substr(yi);
  };
  if (longer.size() != shorter.size()) return same_from(longer, i + 1, shorter, i) ? 1 : 2;
  if (same_from(longer, i + 1, shorter, i + 1)) return 1;  // replaced
  const bool swapped = i + 1 < longer.size() && longer[i] == shorter[i + 1] &&
                       longer[i + 1] == shorter[i] && same_from(longer, i + 2, shorter, i + 2);
  return swapped ? 1 : 2;
}

bool hinted(std::size_t length) { return length != 0 && length <= NearestNames::kMaxLength; }

// Hash collisions a lookup steps over before it gives up on one key: only crafted names collide,
// and they must not turn a lookup into a walk over every name.
constexpr int kCollisionsPerKey = 8;

}  // namespace

NearestNames::NearestNames(std::span<const std::string_view> names) : names_(names) {
  for (std::size_t n = 0; n < names.size(); ++n) {
    const std::u32string text = folded(names[n]);
    // A name one character longer than the longest query is still one deletion from it.
    if (text.empty() || text.size() > kMaxLength + 1) continue;
    const auto name = static_cast<std::uint32_t>(n);
    variants_.push_back({hash_without(text, std::u32string::npos), kWhole, name});
    for (std::size_t i = 0; i < text.size(); ++i)
      variants_.push_back({hash_without(text, i), static_cast<std::uint8_t>(i), name});
  }
  std::sort(variants_.begin(), variants_.end());
}

std::optional<std::string_view> NearestNames::find(std::string_view name) const {
  const std::u32string query = folded(name);
  if (!hinted(query.size())) return std::nullopt;
  std::optional<std::uint32_t> best;
  std::size_t best_distance = 2;
  const auto consider = [&](std::uint32_t n, std::size_t d) {
    if (d < best_distance || (d == best_distance && d < 2 && n < *best)) {
      best = n;
      best_distance = d;
    }
  };
  // Every name under one key is a candidate, so the first that is truly near, which is the first
  // given, settles the key; a far one can only be a hash collision.
  const auto first_near = [&](std::vector<Variant>::const_iterator it, std::uint64_t hash,
                              std::uint8_t deleted) -> std::vector<Variant>::const_iterator {
    for (int misses = 0; it != variants_.end() && it->hash == hash && it->deleted == deleted;
         ++it) {
      const std::size_t d = distance_up_to_one(query, folded(names_[it->name]));
      if (d < 2) {
        consider(it->name, d);
        break;
      }
      if (++misses == kCollisionsPerKey) break;
    }
    return std::upper_bound(variants_.begin(), variants_.end(),
                            Variant{hash, deleted, std::numeric_limits<std::uint32_t>::max()});
  };
  const auto lookup = [&](std::uint64_t hash, std::uint8_t deleted) {
    first_near(std::lower_bound(variants_.begin(), variants_.end(), Variant{hash, deleted, 0}),
               hash, deleted);
  };

  const std::uint64_t whole = hash_without(query, std::u32string::npos);
  lookup(whole, kWhole);  // the same name, or one differing in case
  // A name with one character more: the query is that name less one character, at any place.
  for (auto it = std::lower_bound(variants_.begin(), variants_.end(), Variant{whole, 0, 0});
       it != variants_.end() && it->hash == whole && it->deleted != kWhole;)
    it = first_near(it, whole, it->deleted);
  for (std::size_t i = 0; i < query.size(); ++i) {
    const std::uint64_t without = hash_without(query, i);
    lookup(without, kWhole);                        // a name with one character less
    lookup(without, static_cast<std::uint8_t>(i));  // one with another character there
  }
  std::u32string swapped = query;
  for (std::size_t i = 0; i + 1 < swapped.size(); ++i) {
    if (swapped[i] == swapped[i + 1]) continue;
    std::swap(swapped[i], swapped[i + 1]);
    lookup(hash_without(swapped, std::u32string::npos), kWhole);
    std::swap(swapped[i], swapped[i + 1]);
  }
  if (!best) return std::nullopt;
  return names_[*best];
}

}  // namespace quillmoor::content
