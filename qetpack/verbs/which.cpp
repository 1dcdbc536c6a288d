/*
 * Shows how one key is looked up across the mounted archives. Each archive is asked for its own
 * answer, and the layered resolver picks the winner from the same list. The JSON document and the
 * text table are two renderings of these results, and both end with the same exit status.
 */
#include "verbs/which.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive_lookups.h"
#include "formats/json_out.h"
#include "hidden_table.h"
#include "quillmoor_content/repository.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/layered_resolver.h"

namespace qetpack {

using quillmoor::content::ContentRepository;
using quillmoor::dat::ResourceKey;

Outcome run_which(const WhichCommand& which, Stdout& out) {
  auto repository = ContentRepository::open(which.path);
  if (!repository) return fail(std::move(repository.error()));
  const ResourceKey key{which.namespace_label, which.file_id};
  const auto& archives = repository->archives();

  // Parallel to `archives`. The winner is an index into sources(), whose element i is
  // archives()[i], so it can index both lists directly.
  std::vector<Answer> answers;
  for (const auto& archive : archives) answers.push_back(answer_of(*archive.reader, key));
  const std::optional<std::size_t> winner =
      quillmoor::dat::LayeredResourceResolver(repository->sources()).winner(key);
  // Pointers into the repository, sorted by path so that the output does not depend on the order
  // in which the scan met the archives.
  std::vector<const ContentRepository::SkippedArchive*> skipped;
  for (const auto& s : repository->skipped()) skipped.push_back(&s);
  std::sort(skipped.begin(), skipped.end(),
            [](const auto* a, const auto* b) { return a->path < b->path; });
  // A key that nothing supplies still gets its full report; only the exit status tells it from a
  // found one.
  const int status = winner ? kExitSuccess : kExitFailure;
  // Only the table is one entry that a patch must hold whole.
  const ResourceKey& table = quillmoor::content::kChatPoseTableKey;
  // For any other key the rows are not looked at, and no warning appears in either format.
  const std::optional<HiddenRows> hidden =
      key.namespace_label == table.namespace_label && key.file_id == table.file_id
          ? hidden_rows(*repository)
          : std::nullopt;

  if (which.json) {
    Json doc;
    doc["namespace"] = key.namespace_label;
    doc["file_id"] = key.file_id;
    doc["archives"] = Json::array();
    for (std::size_t i = 0; i < answers.size(); ++i) {
      Json item;
      set_name(item, "path", archives[i].path);
      item["answer"] = answers[i].kind;
      // Size and reason are left out when there is none, not written as null.
      if (answers[i].size) item["size"] = *answers[i].size;
      if (!answers[i].why.empty()) item["reason"] = answers[i].why;
      doc["archives"].push_back(std::move(item));
    }
    // The member is present in every document: null without a winner, else an object with path and
    // answer.
    doc["winner"] = nullptr;
    if (winner) {
      set_name(doc["winner"], "path", archives[*winner].path);
      doc["winner"]["answer"] = answers[*winner].kind;
    }
    doc["skipped"] = Json::array();
    for (const auto* s : skipped) {
      Json item;
      set_name(item, "path", s->path);
      item["reason"] = s->reason;
      doc["skipped"].push_back(std::move(item));
    }
    doc["warnings"] = Json::array();
    if (hidden) doc["warnings"].push_back(hidden_rows_json(*hidden));
    out.write(json_document(doc));
    return status;
  }

  // Widths are measured before the first line is written, since the heading needs them too. The
  // column is at least 4 wide for "SIZE"; an entry of 1048576 bytes widens it to 7.
  std::size_t size_width = std::string_view("SIZE").size();
  for (const Answer& answer : answers) {
    if (answer.size) size_width = std::max(size_width, fmt::formatted_size("{}", *answer.size));
  }
  // Rows are numbered from 1, so the count is the widest number: 12 archives give a width of 2.
  const std::size_t number_width =
      std::max<std::size_t>(1, fmt::formatted_size("{}", answers.size()));
  out.write(fmt::format("{}\n", key_text(shown_name(key.namespace_label), key.file_id)));
  out.write(fmt::format("  {:>{}}  {:<10}  {:>{}}  {}\n", "#", number_width, "ANSWER", "SIZE",
                        size_width, "ARCHIVE"));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Answer& answer = answers[i];
    const std::string size = answer.size ? fmt::format("{}", *answer.size) : "-";
    // Each nested {} takes its width from the argument after the value, so value and width must
    // stay in pairs.
    out.write(fmt::format("  {:>{}}  {:<10}  {:>{}}  {}{}\n", i + 1, number_width, answer.kind,
                          size, size_width, shown_name(archives[i].path),
                          answer.why.empty() ? "" : ": " + shown_name(answer.why)));
  }
  if (winner) {
    out.write(fmt::format("winner: {} ({} entry)\n", shown_name(archives[*winner].path),
                          answers[*winner].kind));
  } else {
    out.write("winner: none\n");
  }
  for (const auto* s : skipped) out.write(fmt::format("skipped: {}\n", shown_name(s->reason)));
  if (hidden) out.write(fmt::format("warning: {}\n", hidden_rows_message(*hidden)));
  // Reached only for text output, when the path yielded neither a mounted nor a skipped archive.
  // The hint goes to standard error to keep it out of the report, and a failed write of it does
  // not change the status.
  if (archives.empty() && skipped.empty())
    (void)quillmoor::dat::write_all(quillmoor::dat::standard_error(),
                                    fmt::format("hint: {}\n", no_archives_hint(which.path)));
  return status;
}

}  // namespace qetpack
