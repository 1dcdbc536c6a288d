#include "verbs/list.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>

#include <fmt/format.h>

#include "archive_lookups.h"
#include "formats/json_out.h"
#include "formats/manifest.h"
#include "formats/member_pattern.h"
#include "quillmoor_dat/qet_reader.h"

namespace qetpack {
namespace {

using quillmoor::dat::NamespaceSpan;
using quillmoor::dat::QetReader;
using EntryInfo = QetReader::EntryInfo;

// The raw namespace field as a label: the bytes before the first zero, shown as text.
std::string label_text(const quillmoor::dat::ResourceNamespace::Bytes& bytes) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return shown_name(raw.substr(0, raw.find('\0')));
}

void append_flags(std::string& out, const EntryInfo& entry) {
  const std::size_t start = out.size();
  const auto name = [&](std::string_view text) {
    if (out.size() != start) out.push_back(',');
    out.append(text);
  };
  if (entry.is_compressed()) name("zstd");
  if (entry.is_fallback()) name("fallback");
  // Bits the reader ignores still show, so a listing can reveal odd archives.
  if (const std::uint8_t other = entry.ignored_flags(); other != 0)
    name(fmt::format("0x{:02X}", other));
  if (out.size() == start) out.push_back('-');
}

bool chosen(MemberPatterns& patterns, SpanCursor& runs, std::uint64_t index,
            const EntryInfo& entry) {
  return patterns.choose_all() ||
         patterns.matches(entry_path(runs.at(index).name.as_str(), entry.file_id));
}

// Rows are formatted into one reused buffer: a listing may have millions.
Outcome list_json(const QetReader& reader, const std::string& name, MemberPatterns& patterns,
                  Stdout& out) {
  Json namespaces = Json::array();
  for (const NamespaceSpan& span : reader.namespace_spans())
    namespaces.push_back(span.name.as_str());
  std::string row = "{\"namespaces\":";
  append_json(row, namespaces);
  row += ",\"entries\":[";
  out.write(row);
  JsonItems items;
  // Rows reuse their objects, whose members then keep their order and storage: one for plain
  // namespace fields and one for those that also need their bytes.
  Json plain, odd;
  SpanCursor runs(reader.namespace_spans());
  std::uint64_t index = 0;
  auto walked = reader.for_each_entry([&](const EntryInfo& entry) {
    if (!chosen(patterns, runs, index++, entry)) return true;
    const std::string_view field(reinterpret_cast<const char*>(entry.namespace_bytes.data()),
                                 entry.namespace_bytes.size());
    Json& item = is_plain_name(field) ? plain : odd;
    set_name(item, "namespace", field);
    item["file_id"] = entry.file_id;
    item["offset"] = entry.offset;
    item["size"] = entry.size;
    item["stored"] = entry.comp_size;
    item["compressed"] = entry.is_compressed();
    item["fallback"] = entry.is_fallback();
    item["flags"] = entry.flags;
    item["type_id"] = entry.type_id;
    item["storage_id"] = entry.storage_id;
    row.clear();
    items.append(row, item);
    out.write(row);
    return !out.failed();
  });
  if (!walked)
    return fail(fmt::format("failed to read the index of {}", name), walked.error().message());
  out.write(fmt::format("{}}}\n", JsonItems::kClose));
  return kExitSuccess;
}

}  // namespace

Outcome run_list(const ListCommand& list, Stdout& out) {
  auto reader = open_archive(list.archive);
  if (!reader) return tl::make_unexpected(std::move(reader.error()));
  const std::string name = shown_input(list.archive);
  MemberPatterns patterns(list.patterns);
  std::optional<std::uint64_t> chosen_count;
  if (!patterns.choose_all()) {
    auto counted = count_chosen(*reader, patterns);
    if (!counted)
      return fail(fmt::format("failed to read the index of {}", name), counted.error().message());
    if (const std::string unused = patterns.unused(); !unused.empty())
      return fail(quillmoor::content::ChainError(
          fmt::format("no record of {} matches '{}'", name, unused)));
    chosen_count = *counted;
  }
  if (list.json) return list_json(*reader, name, patterns, out);

  const std::span<const NamespaceSpan> spans = reader->namespace_spans();
  out.write(fmt::format("namespaces: {}\n", spans.size()));
  for (const NamespaceSpan& span : spans)
    out.write(fmt::format("  {}\n", shown_name(span.name.as_str())));
  const std::uint64_t count = chosen_count.value_or(entry_count(*reader));
  out.write(fmt::format("entries: {}\n", count));
  if (count == 0) return kExitSuccess;

  // Rows stream out as the index is read, so the column is as wide as the runs' labels; a record
  // whose own namespace field is longer than its run's label pushes its row out.
  std::size_t width = std::string_view("NAMESPACE").size();
  for (const NamespaceSpan& span : spans) {
    if (span.entry_count != 0) width = std::max(width, shown_name(span.name.as_str()).size());
  }
  out.write(fmt::format("  {:<{}}  {:<10}  {:>10}  {:>10}  {}\n", "NAMESPACE", width, "FILE ID",
                        "SIZE", "STORED", "FLAGS"));
  std::string row;
  SpanCursor runs(spans);
  std::uint64_t index = 0;
  auto walked = reader->for_each_entry([&](const EntryInfo& entry) {
    if (!chosen(patterns, runs, index++, entry)) return true;
    row.clear();
    fmt::format_to(std::back_inserter(row), "  {:<{}}  0x{:08X}  {:>10}  {:>10}  ",
                   label_text(entry.namespace_bytes), width, entry.file_id, entry.size,
                   entry.comp_size);
    append_flags(row, entry);
    row.push_back('\n');
    out.write(row);
    return !out.failed();
  });
  if (!walked)
    return fail(fmt::format("failed to read the index of {}", name), walked.error().message());
  return kExitSuccess;
}

}  // namespace qetpack
