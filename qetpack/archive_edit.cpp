#include "archive_edit.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "archive_lookups.h"
#include "quillmoor_content/display.h"
#include "quillmoor_content/repository.h"
#include "quillmoor_dat/replace_file.h"
#include "quillmoor_dat/resource_namespace.h"

namespace qetpack {
namespace {

using quillmoor::content::display_path;
using quillmoor::dat::DatResult;
using quillmoor::dat::FileReplacement;
using quillmoor::dat::IoError;
using quillmoor::dat::QetEntryOptions;
using quillmoor::dat::QetEntrySource;
using quillmoor::dat::QetReader;
using quillmoor::dat::QetWriteFailure;
using EntryInfo = QetReader::EntryInfo;

// A record's stored bytes, read from the old archive a chunk at a time as the writer asks.
class StoredBytes final : public QetEntrySource {
 public:
  StoredBytes(const QetReader& reader, const EntryInfo& entry, std::string name)
      : reader_(reader), entry_(entry), name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::optional<std::uint64_t> size_hint() const noexcept override {
    return entry_.comp_size - at_;
  }
  tl::expected<std::size_t, IoError> read(std::span<char> out) override {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), entry_.comp_size - at_));
    if (auto read = reader_.read_stored(entry_, at_, std::as_writable_bytes(out.first(n))); !read)
      return tl::make_unexpected(IoError::other(read.error().message()));
    at_ += n;
    return n;
  }

 private:
  const QetReader& reader_;
  EntryInfo entry_;
  std::string name_;
  std::uint64_t at_ = 0;
};

QetEntryOptions options_of(const EntryInfo& entry) {
  return {.compress = entry.is_compressed(),
          .fallback = entry.is_fallback(),
          .type_id = entry.type_id,
          .storage_id = entry.storage_id,
          .ignored_flags = entry.ignored_flags()};
}

}  // namespace

tl::expected<ArchiveEdit, Failure> ArchiveEdit::open(const std::string& path) {
  // The file open_archive reads: a name that names nothing is tried with .qet. Its status is
  // taken before the reader opens it, so that any change from then on shows before the rename.
  const std::string archive =
      identity_of(path) ? path : quillmoor::content::qet_archive_path(path).value_or(path);
  const auto before = quillmoor::dat::file_status(archive);
  std::optional<FileIdentity> identity;
  auto reader = open_archive(path, &identity);
  if (!reader) return tl::make_unexpected(std::move(reader.error()));
  const std::string name = display_path(archive);
  if (!identity) return fail(fmt::format("failed to read {}", name), "it is gone");
  if (!before || before->identity != *identity)
    return fail(fmt::format("failed to read {}", name), "it was replaced while it was read");
  ArchiveEdit edit(std::move(*reader), archive, name, *before);

  SpanCursor runs(edit.reader_.namespace_spans());
  std::optional<Failure> damaged;
  auto walked = edit.reader_.for_each_entry([&](const EntryInfo& entry) {
    const auto number = static_cast<std::uint32_t>(edit.records_.size());
    const auto& run = runs.at(number);
    // An empty part checks the record's range against the file, as an extraction would.
    if (auto range = edit.reader_.read_stored(entry, 0, {}); !range) {
      damaged = fail(fmt::format("refusing to change {}: it is damaged", name),
                     fmt::format("record {} ({}): {}", number,
                                 shown_name(key_text(run.name.as_str(), entry.file_id)),
                                 range.error().message()))
                    .value();
      damaged->hint = fmt::format("'qetpack check {}' lists its problems", name);
      return false;
    }
    const auto run_number =
        static_cast<std::uint32_t>(&run - edit.reader_.namespace_spans().data());
    edit.records_.push_back({entry, run_number});
    return true;
  });
  if (damaged) return tl::make_unexpected(std::move(*damaged));
  if (!walked)
    return fail(fmt::format("failed to read the index of {}", name), walked.error().message());

  edit.keys_.resize(edit.records_.size());
  std::iota(edit.keys_.begin(), edit.keys_.end(), 0U);
  std::ranges::stable_sort(edit.keys_, {}, edit.key_of());
  return edit;
}

std::span<const std::uint32_t> ArchiveEdit::records_of(std::string_view label,
                                                       std::uint32_t file_id) const {
  const auto name = quillmoor::dat::ok_or_absent(quillmoor::dat::ResourceNamespace::create(label));
  if (!name) return {};
  const auto spans = reader_.namespace_spans();
  const auto span = std::lower_bound(
      spans.begin(), spans.end(), *name,
      [](const quillmoor::dat::NamespaceSpan& s, const auto& n) { return s.name < n; });
  if (span == spans.end() || span->name != *name) return {};
  const auto run = static_cast<std::uint32_t>(span - spans.begin());
  // Iterators, not std::ranges::equal_range: clang cannot form its subrange over libstdc++ 12's.
  const auto key = std::pair(run, file_id);
  const auto of = key_of();
  const auto first = std::lower_bound(keys_.begin(), keys_.end(), key,
                                      [&](std::uint32_t n, const auto& k) { return of(n) < k; });
  const auto last = std::upper_bound(first, keys_.end(), key,
                                     [&](const auto& k, std::uint32_t n) { return k < of(n); });
  return {first, last};
}

std::size_t ArchiveEdit::holds(std::string_view label, std::uint32_t file_id) const {
  return records_of(label, file_id).size();
}

std::optional<QetEntryOptions> ArchiveEdit::stored_options(std::string_view label,
                                                           std::uint32_t file_id) const {
  const auto numbers = records_of(label, file_id);
  if (numbers.empty()) return std::nullopt;
  // The record the client reads; a run out of order may hide it from the search, and then the
  // first is as good as any.
  const auto served = reader_.find_entry({label, file_id});
  return options_of(served ? *served : records_[numbers.front()].entry);
}

void ArchiveEdit::drop(std::string_view label, std::uint32_t file_id) {
  for (const std::uint32_t number : records_of(label, file_id)) records_[number].kept = false;
}

bool ArchiveEdit::keeps_nothing() const {
  const auto spans = reader_.namespace_spans();
  return std::ranges::none_of(records_, &Record::kept) &&
         std::ranges::none_of(spans, [](const auto& span) { return span.entry_count == 0; });
}

tl::expected<std::vector<StoredInput>, Failure> ArchiveEdit::write(const CreateCommand& store,
                                                                   const Settle& settle) {
  quillmoor::dat::QetArchiveWriter writer(store.jobs != 0 ? store.jobs : available_cores());
  Inputs inputs;
  auto stored = add_entries(store, writer, inputs);
  if (!stored) return tl::make_unexpected(std::move(stored.error()));
  // The command line refuses a key given twice, but a manifest may repeat one, or one of the
  // command line's: the archive would then hold copies that lookups pick between by position.
  std::map<std::string, const StoredInput*> given;
  for (const StoredInput& entry : *stored) {
    const auto [first, fresh] = given.try_emplace(entry.key(), &entry);
    if (fresh) continue;
    return fail(fmt::format("refusing to change {}", name_),
                fmt::format("entry {} is given more than once: for {} and for {}",
                            shown_name(entry.key()), first->second->name, entry.name));
  }
  if (settle) {
    if (auto settled = settle(*stored); !settled)
      return tl::make_unexpected(std::move(settled.error()));
  }
  const auto spans = reader_.namespace_spans();
  for (const quillmoor::dat::NamespaceSpan& span : spans) {
    if (span.entry_count == 0) writer.add_namespace(span.name.as_str());
  }
  for (const Record& record : records_) {
    if (!record.kept) continue;
    writer.add_stored(
        spans[record.run].name.as_str(), record.entry.file_id,
        [this, &record]() -> tl::expected<std::unique_ptr<QetEntrySource>, QetWriteFailure> {
          return std::make_unique<StoredBytes>(reader_, record.entry, name_);
        },
        options_of(record.entry), record.entry.size);
  }

  const auto write_failed = [&](const IoError& error) {
    return fail(fmt::format("failed to write {}", name_), error.message());
  };
  auto replacement = FileReplacement::open(path_);
  if (!replacement) {
    auto failure = write_failed(replacement.error());
    // The archive itself may be writable: what was refused is a new file in its folder.
    if (const auto code = replacement.error().os_code();
        code == EACCES || code == EPERM || code == EROFS) {
      failure.value().hint = fmt::format(
          "the new archive is made beside {} and renamed over it: its folder must be writable",
          name_);
    }
    return failure;
  }
  // What stands at the name now must be the file read: a device is written in place, and another
  // file would lose what it holds.
  if (replacement->in_place() || !replacement->replaces(read_.identity)) {
    return fail(fmt::format("failed to write {}", name_),
                "it changed while it was read, or is no regular file; it was left as it is");
  }
  Progress progress(
      store.verbosity == Verbosity::Normal && is_terminal(quillmoor::dat::standard_error()),
      std::chrono::seconds(1));
  const std::size_t total = writer.entry_count();
  writer.on_progress([&](std::size_t entries, std::uint64_t bytes) {
    if (!progress.due()) return;
    progress.show(fmt::format("wrote {} of {} entries of {}, {}", entries, total, name_,
                              progress.rate(bytes)));
  });
  if (auto written = writer.write_back_early().write_to(replacement->fd()); !written) {
    const QetWriteFailure& failure = written.error();
    if (!failure.source) return write_failed(IoError::other(failure.cause));
    return fail(fmt::format("failed to read {}", *failure.source), failure.cause);
  }
  // Another program may have written to the archive, or put another file at its name, while the
  // new one was written: both would be lost. What remains is the moment from here to the rename.
  const auto unchanged = [this]() -> tl::expected<void, IoError> {
    const auto now = quillmoor::dat::file_status(path_);
    if (now && now->identity == read_.identity && now->size == read_.size &&
        now->changed == read_.changed) {
      return {};
    }
    return tl::make_unexpected(IoError::other(
        "another program changed or replaced it while it was edited; it was left as it is"));
  };
  if (auto committed = replacement->commit(true, unchanged); !committed)
    return write_failed(committed.error());
  progress.clear();
  if (const auto& refused = replacement->mode_refused()) warn_mode_refused(path_, *refused);
  return stored;
}

}  // namespace qetpack
