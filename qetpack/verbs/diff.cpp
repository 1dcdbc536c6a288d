/*
 * Compares the soul-emote catalogs of two content paths, tokens first and then poses. Both
 * catalogs are read before anything is reported; a merge over their sorted lists then hands each
 * difference to a lambda, which prints a line at once or collects a JSON item. The lambdas share
 * one flag, which decides both the "equal" member and the exit status.
 */
#include "verbs/diff.h"

#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "formats/json_out.h"
#include "quillmoor_content/display.h"
#include "quillmoor_content/repository.h"
#include "quillmoor_content/soul_emote.h"

namespace qetpack {
namespace {

using quillmoor::content::ChainError;
using quillmoor::content::ContentRepository;
using quillmoor::content::display_path;

// Walks two lists sorted by `key` side by side: `only_a`, `only_b` or `both` for each key.
template <typename T, typename Key, typename OnlyA, typename OnlyB, typename Both>
void merge_walk(std::span<const T> a, std::span<const T> b, Key key, OnlyA only_a, OnlyB only_b,
                Both both) {
  // Both lists must be in ascending order of the same `<` used here, else a shared key could come
  // out as one-sided twice. Keys 1, 3 against 2, 3 give only_a(1), only_b(2), both(3). Equal keys
  // within a list pair off one by one, and the surplus is one-sided.
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // The end tests come before the key comparisons, so no element past either end is read. With
    // `b` used up, the loop condition guarantees that `a` still has one.
    if (j == b.size() || (i < a.size() && key(a[i]) < key(b[j]))) {
      only_a(a[i++]);
    } else if (i == a.size() || key(b[j]) < key(a[i])) {
      only_b(b[j++]);
    } else {
      both(a[i++], b[j++]);
    }
  }
}

}  // namespace

Outcome run_diff(const DiffCommand& diff, Stdout& out) {
  // Every failure leaves with kExitTrouble, so that a caller can tell it from kExitDiffer.
  const auto trouble = [](ChainError error) {
    return tl::make_unexpected(Failure(std::move(error), kExitTrouble));
  };
  // Two encoded tables are the likeliest files that are not content.
  const auto not_content = [&](ChainError error, const std::string& path) {
    auto failure = trouble(std::move(error));
    const auto status = quillmoor::dat::file_status(path);
    // The hint is given only for a regular file without the magic; a folder, or a path whose
    // status cannot be read, gets the plain error.
    if (status && status->kind == quillmoor::dat::FileKind::Regular && !starts_with_magic(path)) {
      failure.value().hint = fmt::format(
          "{} is not an archive; to compare two chat pose tables, compare what 'qetpack "
          "decode-table' prints for each",
          display_path(path));
    }
    return failure;
  };
  auto a = ContentRepository::open(diff.a);
  if (!a) return not_content(std::move(a.error()), diff.a);
  auto b = ContentRepository::open(diff.b);
  if (!b) return not_content(std::move(b.error()), diff.b);
  auto catalog_a = a->read_soul_emote_catalog();
  if (!catalog_a) return trouble(std::move(catalog_a.error()));
  auto catalog_b = b->read_soul_emote_catalog();
  if (!catalog_b) return trouble(std::move(catalog_b.error()));

  using quillmoor::content::SoulEmotePose;
  using quillmoor::content::SoulEmoteToken;
  // Each difference goes to `token` or `pose` with what each side has: nothing where it is absent.
  bool differ = false;
  // Arrays from the start, so that a list without differences is still written as an empty array.
  Json tokens = Json::array(), poses = Json::array();
  const auto token = [&](const SoulEmoteToken* x, const SoulEmoteToken* y) {
    differ = true;
    // At least one side must be non-null. With both, `t` is the first side's, so a changed token
    // reads "~ token T: P -> Q", P from the first path and Q from the second.
    const SoulEmoteToken& t = x != nullptr ? *x : *y;
    if (!diff.json) {
      const char* sign = x == nullptr ? "+" : y == nullptr ? "-" : "~";
      std::string line =
          fmt::format("{} token {}: {}", sign, json_quoted(t.token), json_quoted(t.pose));
      if (x != nullptr && y != nullptr) line += fmt::format(" -> {}", json_quoted(y->pose));
      out.write(line + "\n");
      return;
    }
    Json item;
    item["token"] = t.token;
    // An absent side stays an empty Json value, which keeps "a" and "b" in each item.
    item["a"] = x != nullptr ? Json(x->pose) : Json();
    item["b"] = y != nullptr ? Json(y->pose) : Json();
    tokens.push_back(std::move(item));
  };
  const auto texts = [](const SoulEmotePose& p) {
    return fmt::format("{}, {}", json_quoted(p.my_emote), json_quoted(p.other_emote));
  };
  const auto emotes = [](const SoulEmotePose* p) {
    if (p == nullptr) return Json();
    Json side;
    side["my_emote"] = p->my_emote;
    side["other_emote"] = p->other_emote;
    return side;
  };
  const auto pose = [&](const SoulEmotePose* x, const SoulEmotePose* y) {
    differ = true;
    const SoulEmotePose& p = x != nullptr ? *x : *y;
    if (!diff.json) {
      const char* sign = x == nullptr ? "+" : y == nullptr ? "-" : "~";
      std::string line = fmt::format("{} pose {}: {}", sign, json_quoted(p.pose), texts(p));
      // A changed pose shows both texts of both sides, even when only one of them differs.
      if (x != nullptr && y != nullptr) line += fmt::format(" -> {}", texts(*y));
      out.write(line + "\n");
      return;
    }
    Json item;
    item["pose"] = p.pose;
    item["a"] = emotes(x);
    item["b"] = emotes(y);
    poses.push_back(std::move(item));
  };
  merge_walk<SoulEmoteToken>(
      catalog_a->tokens(), catalog_b->tokens(), [](const SoulEmoteToken& t) { return t.token; },
      [&](const SoulEmoteToken& t) { token(&t, nullptr); },
      [&](const SoulEmoteToken& t) { token(nullptr, &t); },
      [&](const SoulEmoteToken& x, const SoulEmoteToken& y) {
        // Only the pose name is compared: emote texts that changed under the same name are
        // reported once, by the pose walk, not for each token using them.
        if (x.pose != y.pose) token(&x, &y);
      });
  merge_walk<SoulEmotePose>(
      catalog_a->poses(), catalog_b->poses(), [](const SoulEmotePose& p) { return p.pose; },
      [&](const SoulEmotePose& p) { pose(&p, nullptr); },
      [&](const SoulEmotePose& p) { pose(nullptr, &p); },
      [&](const SoulEmotePose& x, const SoulEmotePose& y) {
        if (x.my_emote != y.my_emote || x.other_emote != y.other_emote) pose(&x, &y);
      });
  // The document is written even when nothing differs, with "equal" true; in text form, equal
  // catalogs print nothing.
  if (diff.json) {
    Json doc;
    doc["equal"] = !differ;
    doc["tokens"] = std::move(tokens);
    doc["poses"] = std::move(poses);
    out.write(json_document(doc));
  }
  return differ ? kExitDiffer : kExitSuccess;
}

}  // namespace qetpack
