/*
 * Replaces entries that an archive already holds with the inputs named on the command line. It
 * first settles the options of each entry, then hands the whole command to ArchiveEdit::write,
 * whose callback drops the old records. A key with no record in the archive ends the run with a
 * failure, whichever of the two steps meets it.
 */
#include "verbs/update.h"

#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "archive_edit.h"
#include "formats/entry_spec.h"

namespace qetpack {
namespace {

tl::unexpected<Failure> not_there(const ArchiveEdit& edit, const std::string& key) {
  auto failure = fail(fmt::format("refusing to update {} in {}", shown_name(key), edit.name()),
                      "the archive holds no entry of that key");
  failure.value().hint =
      fmt::format("'qetpack add' adds one; 'qetpack list {}' shows what it holds", edit.name());
  return failure;
}

}  // namespace

Outcome run_update(const UpdateCommand& update, Stdout& out) {
  auto edit = ArchiveEdit::open(update.archive);
  if (!edit) return tl::make_unexpected(std::move(edit.error()));
  // A copy, since `update` is const and the loop rewrites the options of each entry.
  CreateCommand store = update.entries;
  // Each entry is read again over the record it replaces, with the options on top: what neither
  // says stays as it was, so that a fallback entry stays one.
  for (std::size_t i = 0; i < store.entries.size() && i < update.typed.size(); ++i) {
    EntryArg& entry = store.entries[i];
    auto defaults = edit->stored_options(entry.namespace_label, entry.file_id);
    if (!defaults)
      return not_there(*edit, quillmoor::dat::key_text(entry.namespace_label, entry.file_id));
    // The level is taken only together with the flag; without it, the stored compression and level
    // both stand.
    if (store.defaults.compress) {
      defaults->compress = true;
      defaults->level = store.defaults.level;
    }
    // The flag can turn fallback on, but its absence cannot turn a stored one off.
    defaults->fallback = defaults->fallback || store.defaults.fallback;
    auto again = parse_entry(update.typed[i], *defaults);
    if (!again) return fail(fmt::format("invalid entry {}", update.typed[i]), again.error());
    // Only the options are taken from the second parse; label and id stay those the stored options
    // were looked up by.
    entry.options = again->options;
  }
  std::map<std::string, std::size_t> replaced;  // records per key, for -v
  auto stored =
      edit->write(store, [&](std::span<const StoredInput> entries) -> tl::expected<void, Failure> {
        for (const StoredInput& entry : entries) {
          // Counted before drop takes the records away, because the verbose report needs the
          // number: a key held twice prints "(2 records)".
          const std::size_t records = edit->holds(entry.label, entry.file_id);
          if (records == 0) return not_there(*edit, entry.key());
          replaced[entry.key()] = records;
          edit->drop(entry.label, entry.file_id);
        }
        return {};
      });
  if (!stored) return tl::make_unexpected(std::move(stored.error()));
  // Reported only once the write has succeeded.
  if (store.verbosity == Verbosity::Verbose) {
    for (const StoredInput& entry : *stored) {
      const std::size_t records = replaced[entry.key()];
      out.write(fmt::format("replaced {}={}{}\n", shown_name(entry.key()), entry.name,
                            records > 1 ? fmt::format(" ({} records)", records) : ""));
    }
  }
  return kExitSuccess;
}

}  // namespace qetpack
