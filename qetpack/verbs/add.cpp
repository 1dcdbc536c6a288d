#include "verbs/add.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "archive_edit.h"

namespace qetpack {

Outcome run_add(const AddCommand& add, Stdout& out) {
  auto edit = ArchiveEdit::open(add.archive);
  if (!edit) return tl::make_unexpected(std::move(edit.error()));
  // A key the archive holds is update's to replace: add never changes what the archive serves.
  auto stored = edit->write(
      add.entries, [&](std::span<const StoredInput> entries) -> tl::expected<void, Failure> {
        for (const StoredInput& entry : entries) {
          if (edit->holds(entry.label, entry.file_id) == 0) continue;
          auto failure =
              fail(fmt::format("refusing to add {} to {}", shown_name(entry.key()), edit->name()),
                   "the archive holds that key already");
          failure.value().hint = fmt::format("'qetpack update {} {}=FILE' replaces it",
                                             edit->name(), shown_name(entry.key()));
          return failure;
        }
        return {};
      });
  if (!stored) return tl::make_unexpected(std::move(stored.error()));
  if (add.entries.verbosity == Verbosity::Verbose) {
    for (const StoredInput& entry : *stored)
      out.write(fmt::format("added {}={}\n", shown_name(entry.key()), entry.name));
  }
  return kExitSuccess;
}

}  // namespace qetpack
