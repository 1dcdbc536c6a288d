/*
 * Takes the named keys out of an archive and writes back what remains. Each key is looked up and
 * dropped in the opened edit first, and the single write comes after the last of them, so one
 * absent key ends the run before that write.
 */
#include "verbs/delete.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive_edit.h"
#include "quillmoor_dat/file_descriptor.h"

namespace qetpack {

Outcome run_delete(const DeleteCommand& remove, Stdout& out) {
  auto edit = ArchiveEdit::open(remove.archive);
  if (!edit) return tl::make_unexpected(std::move(edit.error()));
  std::vector<std::size_t> removed;  // records per key, for -v
  for (const auto& [label, id] : remove.keys) {
    // Counted before the drop, and pushed in the order of `remove.keys`: the -v loop pairs the two
    // lists by index.
    removed.push_back(edit->holds(label, id));
    if (removed.back() != 0) {
      edit->drop(label, id);
      continue;
    }
    auto failure = fail(fmt::format("refusing to delete {} from {}",
                                    shown_name(quillmoor::dat::key_text(label, id)), edit->name()),
                        "the archive holds no entry of that key");
    failure.value().hint = fmt::format("'qetpack list {}' shows what it holds", edit->name());
    return failure;
  }
  CreateCommand nothing;  // no new entries: one thread copies the rest
  nothing.jobs = 1;
  nothing.verbosity = remove.verbosity;
  if (auto written = edit->write(nothing); !written)
    return tl::make_unexpected(std::move(written.error()));
  // An emptied archive is still a success: the warning goes to standard error and the exit status
  // stays kExitSuccess.
  if (edit->keeps_nothing()) {
    (void)quillmoor::dat::write_all(
        quillmoor::dat::standard_error(),
        fmt::format("warning: {} holds no entries now, so mimecat skips it; rm removes it\n",
                    edit->name()));
  }
  // Reached only once the write has succeeded. A key with 3 records gets " (3 records)", a key
  // with one gets no count.
  if (remove.verbosity == Verbosity::Verbose) {
    for (std::size_t i = 0; i < remove.keys.size(); ++i) {
      const auto& [label, id] = remove.keys[i];
      out.write(fmt::format("deleted {}{}\n", shown_name(quillmoor::dat::key_text(label, id)),
                            removed[i] > 1 ? fmt::format(" ({} records)", removed[i]) : ""));
    }
  }
  return kExitSuccess;
}

}  // namespace qetpack
