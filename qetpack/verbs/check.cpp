#include "verbs/check.h"

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive_lookups.h"
#include "formats/json_out.h"
#include "hidden_table.h"
#include "missing_poses.h"
#include "quillmoor_content/repository.h"
#include "quillmoor_content/soul_emote.h"
#include "quillmoor_dat/byte_buffer.h"
#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/layered_resolver.h"
#include "quillmoor_dat/qet_reader.h"

namespace qetpack {
namespace {

using quillmoor::content::ChainError;
using quillmoor::content::ContentRepository;
using quillmoor::dat::BinResult;
using quillmoor::dat::ByteBuffer;
using quillmoor::dat::ChatPoseTable;
using quillmoor::dat::DatError;
using quillmoor::dat::LayeredResourceResolver;
using quillmoor::dat::QetReader;
using EntryInfo = QetReader::EntryInfo;

constexpr const quillmoor::dat::ResourceKey& kTableKey = quillmoor::content::kChatPoseTableKey;
constexpr std::string_view kTableDescription = quillmoor::content::kChatPoseTableDescription;

// An error chain on one line; further lines of a message are indented under it.
std::string chain_text(const ChainError& error) {
  std::string text = error.message();
  for (const std::string& cause : error.causes()) text += ": " + cause;
  return text;
}

// A binary read error as plain lines: what failed, then each field being read, innermost first.
std::string bin_read_text(const quillmoor::dat::BinReadError& error) {
  std::string text = error.inner_message();
  for (const auto& frame : error.frames()) text += "\n" + frame.message;
  return text;
}

std::string indented(std::string_view text) {
  std::string out;
  for (std::size_t nl; (nl = text.find('\n')) != std::string_view::npos;
       text.remove_prefix(nl + 1)) {
    out.append(text.substr(0, nl + 1));
    out.append("    ");
  }
  out.append(text);
  return out;
}

// The archive mimecat reads the chat pose table from; null when none holds it.
const ContentRepository::MountedArchive* table_archive(const ContentRepository& repository) {
  const auto winner = LayeredResourceResolver(repository.sources()).winner(kTableKey);
  return winner ? &repository.archives()[*winner] : nullptr;
}

// What check found, as lines or as one JSON document. Paths are raw bytes, "-" standard input.
// Problems stream out as they are found; warnings, at most a table's tokens per path, are kept for
// the document's end.
class CheckReport {
 public:
  CheckReport(Stdout& out, Progress& progress, bool json, Verbosity verbosity)
      : out_(out), progress_(progress), json_(json), verbosity_(verbosity) {
    if (json_) out_.write("{\"problems\":[");
  }

  // A name (a label, a message of the layers below) as it goes into a problem's text: a document
  // escapes its texts itself, a line shows it with shown_name.
  std::string name(std::string_view bytes) const {
    return json_ ? std::string(bytes) : shown_name(bytes);
  }

  // One problem of the archive at `path`, or of a path that gave no archive. `text` has its names
  // from name().
  void problem(std::string_view path, std::string_view text) {
    count_problem(path);
    if (json_) {
      Json item;
      set_name(item, "path", path);
      item["message"] = text;
      std::string line;
      problems_json_.append(line, item);
      out_.write(line);
      return;
    }
    progress_.clear();
    out_.write(fmt::format("{}: {}\n", shown_path(path), indented(text)));
    out_.flush();  // so that a terminal shows it before the next progress line
  }
  // An archive mimecat would not mount, and its message, which names the archive already.
  void skipped(std::string_view path, std::string_view warning) {
    if (json_) return problem(path, warning);
    count_problem(path);
    progress_.clear();
    out_.write(fmt::format("{}\n", shown_name(warning)));
    out_.flush();
  }
  // The tokens whose pose the table that mimecat reads from the archive at `path` lacks.
  void missing_poses(std::string_view path, std::span<const MissingPose> missing) {
    warnings_ += missing.size();
    if (quiet()) return;
    if (json_) {
      for (const MissingPose& m : missing) {
        Json item;
        set_name(item, "path", path);
        item.update(missing_pose_json(m));
        warnings_json_.push_back(std::move(item));
      }
      return;
    }
    progress_.clear();
    out_.write(missing_pose_lines(missing, fmt::format("{}: warning: ", shown_path(path))));
  }
  // The table that wins the folder at `path` hides rows of the one it shadows.
  void hidden_rows(std::string_view path, const HiddenRows& hidden) {
    ++warnings_;
    if (quiet()) return;
    if (json_) {
      Json item;
      set_name(item, "path", path);
      item.update(hidden_rows_json(hidden));
      warnings_json_.push_back(std::move(item));
      return;
    }
    progress_.clear();
    out_.write(fmt::format("{}: warning: {}\n", shown_path(path), hidden_rows_message(hidden)));
  }
  void archive_seen() { ++archives_; }
  void entry_seen() { ++entries_; }
  // -v: a record that has no problem.
  void entry_sound(std::string_view path, std::string_view where) {
    if (verbosity_ != Verbosity::Verbose) return;
    progress_.clear();
    out_.write(fmt::format("{}: {}: ok\n", shown_path(path), where));
  }
  bool stopped() const { return out_.failed(); }

  void summary() {
    progress_.clear();
    if (quiet()) return;
    if (json_) {
      out_.write(JsonItems::kClose);
      Json tail;
      tail["warnings"] = std::move(warnings_json_);
      tail["archives"] = archives_;
      tail["entries"] = entries_;
      tail["archives_with_problems"] = archives_with_problems_;
      std::string text = ",";
      append_members(text, tail);
      out_.write(text + "}\n");
      return;
    }
    std::string counts =
        fmt::format("checked {} archive{} with {} entr{}", archives_, archives_ == 1 ? "" : "s",
                    entries_, entries_ == 1 ? "y" : "ies");
    if (problems_ == 0) {
      counts += ": no problems";
    } else {
      fmt::format_to(std::back_inserter(counts), ": {} problem{} in {} archive{}", problems_,
                     problems_ == 1 ? "" : "s", archives_with_problems_,
                     archives_with_problems_ == 1 ? "" : "s");
    }
    if (warnings_ != 0)
      fmt::format_to(std::back_inserter(counts), ", {} warning{}", warnings_,
                     warnings_ == 1 ? "" : "s");
    out_.write(counts + "\n");
  }
  std::uint64_t problems() const { return problems_; }

 private:
  // -q drops what is not a problem from the lines; a document stays whole.
  bool quiet() const { return verbosity_ == Verbosity::Quiet && !json_; }

  static std::string shown_path(std::string_view path) {
    return path == "-" ? "standard input" : shown_name(path);
  }

  void count_problem(std::string_view path) {
    ++problems_;
    if (path != last_with_problem_) {
      ++archives_with_problems_;
      last_with_problem_ = path;
    }
  }

  Stdout& out_;
  Progress& progress_;
  bool json_;
  Verbosity verbosity_;
  std::uint64_t archives_ = 0;
  std::uint64_t entries_ = 0;
  std::uint64_t problems_ = 0;
  std::uint64_t archives_with_problems_ = 0;
  std::uint64_t warnings_ = 0;
  std::string last_with_problem_;
  JsonItems problems_json_;
  Json warnings_json_ = Json::array();
};

// The memory or descriptors of the process that ran out while reading `error`'s file: no fault of
// the archive, but the end of the run.
const quillmoor::dat::IoError* exhaustion_in(const DatError& error) {
  const auto* io = error.get_if<DatError::Io>();
  return io != nullptr && io->error.is_resource_exhaustion() ? &io->error : nullptr;
}
// The same for a decode; an error inside a field may come from a count the table gives.
const quillmoor::dat::IoError* exhaustion_in(const quillmoor::dat::BinReadError& error) {
  const auto* io = std::get_if<quillmoor::dat::IoError>(&error.kind());
  return io != nullptr && io->is_resource_exhaustion() && error.frames().empty() ? io : nullptr;
}

tl::unexpected<Failure> exhausted(std::string_view path, std::string_view where,
                                  const quillmoor::dat::IoError& error) {
  return fail(fmt::format("failed to check {}", shown_input(path)),
              fmt::format("{}: {}", where, error.message()));
}

// Where a check run reads its entries. Handing an entry to another thread costs about what
// reading a small one does, so small entries are read on the calling thread at once, and the
// threads start with the first large entry of the run and serve all its archives: a folder of
// thousands of small archives starts none.
class EntryReads {
 public:
  // Entries under this, stored and decompressed, are read on the calling thread.
  static constexpr std::uint32_t kInlineBytes = 64 * 1024;

  static bool worth_a_thread(const EntryInfo& entry) {
    return entry.size >= kInlineBytes || entry.comp_size >= kInlineBytes;
  }
  WorkerPool& pool() {
    if (!pool_) {
      pool_.emplace(available_cores());
      for (unsigned i = 0; i < pool_->threads(); ++i)
        buffers_.emplace_back(ByteBuffer::reusable(), ByteBuffer::reusable());
    }
    return *pool_;
  }
  // A thread's buffers, kept from entry to entry: fresh memory only for the largest entry.
  std::pair<ByteBuffer, ByteBuffer>& buffers(unsigned worker) { return buffers_[worker]; }
  std::pair<ByteBuffer, ByteBuffer>& own_buffers() { return own_; }
  // Entries read ahead of the one being reported.
  std::size_t window() const { return 2 * std::size_t{pool_ ? pool_->threads() : 1}; }

 private:
  std::pair<ByteBuffer, ByteBuffer> own_{ByteBuffer::reusable(), ByteBuffer::reusable()};
  std::vector<std::pair<ByteBuffer, ByteBuffer>> buffers_;  // one per thread of the pool
  std::optional<WorkerPool> pool_;  // last: its threads end before what they use
};

// The table as mimecat would take it from `reader`, decoded: none where the archive has none or
// its record does not read (the walk reports that). Running out of memory or descriptors on the
// way is the run's failure, not the archive's.
tl::expected<std::optional<BinResult<ChatPoseTable>>, Failure> archive_table(
    const std::string& path, const QetReader& reader) {
  auto table = reader.find_entry(kTableKey);
  if (!table) return std::nullopt;
  const auto where = [] { return key_text(kTableKey.namespace_label, kTableKey.file_id); };
  auto bytes = reader.read_entry(*table);
  if (!bytes) {
    if (const auto* io = exhaustion_in(bytes.error())) return exhausted(path, where(), *io);
    return std::nullopt;
  }
  auto decoded = quillmoor::dat::decode_chat_pose_table(std::move(*bytes));
  if (!decoded) {
    if (const auto* io = exhaustion_in(decoded.error())) return exhausted(path, where(), *io);
  }
  return std::optional(std::move(decoded));
}

tl::expected<void, Failure> check_archive(const std::string& path, const QetReader& reader,
                                          CheckReport& report, EntryReads& reads) {
  report.archive_seen();
  SpanCursor runs(reader.namespace_spans());
  const quillmoor::dat::NamespaceSpan* run = nullptr;
  std::optional<std::uint32_t> previous;  // file id of the record before, in the same run
  std::uint64_t index = 0;
  // Records are read ahead on the run's threads; what each says is reported in index order.
  struct Record {
    std::string where;
    std::vector<std::string> problems;  // of its place in the index
    // What reading it says: read here at once, or on a thread.
    std::optional<DatError> read_here;
    std::future<std::optional<DatError>> read;  // valid when read on a thread
  };
  std::deque<Record> pending;
  // Every read ends before the reader or the records do, also when this ends by an exception.
  struct Drain {
    std::deque<Record>& pending;
    ~Drain() {
      for (Record& record : pending) {
        if (record.read.valid()) record.read.wait();
      }
    }
  } drain{pending};
  std::optional<Failure> failure;
  const auto report_oldest = [&] {
    Record oldest = std::move(pending.front());
    pending.pop_front();
    std::optional<DatError> read =
        oldest.read.valid() ? oldest.read.get() : std::move(oldest.read_here);
    if (report.stopped() || failure) return;
    if (read) {
      if (const auto* io = exhaustion_in(*read)) {
        failure = exhausted(path, oldest.where, *io).value();
        return;
      }
    }
    for (const std::string& problem : oldest.problems) report.problem(path, problem);
    if (read) report.problem(path, fmt::format("{}: {}", oldest.where, read->message()));
    if (!read && oldest.problems.empty()) report.entry_sound(path, oldest.where);
    report.entry_seen();
  };
  auto walked = reader.for_each_entry([&](const EntryInfo& entry) {
    const quillmoor::dat::NamespaceSpan& span = runs.at(index);
    if (&span != run) {
      run = &span;
      previous.reset();
    }
    Record record;
    record.where = fmt::format("record {} ({})", index,
                               key_text(report.name(span.name.as_str()), entry.file_id));
    if (entry.namespace_bytes != span.name.bytes()) {
      record.problems.push_back(fmt::format("{}: its namespace field does not name its run, {}",
                                            record.where, report.name(span.name.as_str())));
    }
    if (previous && entry.file_id < *previous) {
      record.problems.push_back(
          fmt::format("{}: comes after file id 0x{:08X}, out of order; lookups can miss entries "
                      "of this namespace",
                      record.where, *previous));
    } else if (previous && entry.file_id == *previous) {
      record.problems.push_back(fmt::format(
          "{}: its file id is repeated; lookups serve only one of the records", record.where));
    }
    previous = entry.file_id;
    const auto read = [&reader, entry](std::pair<ByteBuffer, ByteBuffer>& buffers) {
      auto& [out, scratch] = buffers;
      auto done = reader.read_entry(entry, out, scratch);
      return done ? std::nullopt : std::optional(std::move(done.error()));
    };
    if (EntryReads::worth_a_thread(entry)) {
      auto promise = std::make_shared<std::promise<std::optional<DatError>>>();
      record.read = promise->get_future();
      pending.push_back(std::move(record));
      reads.pool().run([&reads, read, promise](unsigned worker) {
        // Out of memory reaches the report through the future, which would otherwise only say
        // that the promise was broken.
        try {
          promise->set_value(read(reads.buffers(worker)));
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
    } else {
      record.read_here = read(reads.own_buffers());
      pending.push_back(std::move(record));
    }
    while (pending.size() > reads.window()) report_oldest();
    ++index;
    return !report.stopped() && !failure;
  });
  while (!pending.empty()) report_oldest();
  if (failure) return tl::make_unexpected(std::move(*failure));
  if (!walked) {
    if (const auto* io = exhaustion_in(walked.error())) return exhausted(path, "the index", *io);
    report.problem(path, fmt::format("the index cannot be read: {}", walked.error().message()));
    return {};
  }
  auto table = archive_table(path, reader);
  if (!table) return tl::make_unexpected(std::move(table.error()));
  if (*table && !**table) {
    report.problem(
        path, fmt::format("{} ({}): failed to parse {}: {}",
                          key_text(kTableKey.namespace_label, kTableKey.file_id), kTableDescription,
                          kTableDescription, bin_read_text((*table)->error())));
  }
  return {};
}

// Warns of the tokens whose pose is missing from the table that mimecat reads from `reader`; a
// table that does not decode is a problem check_archive reported.
tl::expected<void, Failure> check_poses(const std::string& path, const QetReader& reader,
                                        CheckReport& report) {
  auto table = archive_table(path, reader);
  if (!table) return tl::make_unexpected(std::move(table.error()));
  if (!*table || !**table) return {};
  const auto missing =
      missing_poses(quillmoor::content::SoulEmoteCatalog::from_table(std::move(***table)));
  if (!missing.empty()) report.missing_poses(path, missing);
  return {};
}

tl::expected<void, Failure> check_folder(const std::string& path, CheckReport& report,
                                         Progress& progress, EntryReads& reads) {
  auto repository = ContentRepository::from_qet_dir(path);
  if (!repository) {
    report.problem(path, report.name(chain_text(repository.error())));
    return {};
  }
  // Reported in byte order of their paths, not in precedence order: a report to compare runs by.
  struct Item {
    const std::string* path;
    const QetReader* reader;     // null when mimecat skips the archive
    const std::string* warning;  // why it does
  };
  std::vector<Item> items;
  for (const auto& archive : repository->archives())
    items.push_back({&archive.path, archive.reader.get(), nullptr});
  for (const auto& skipped : repository->skipped())
    items.push_back({&skipped.path, nullptr, &skipped.reason});
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return *a.path < *b.path; });
  if (items.empty()) report.problem(path, report.name(no_archives_hint(path)));
  for (std::size_t i = 0; i < items.size() && !report.stopped(); ++i) {
    if (progress.due()) progress.show(fmt::format("checked {} of {} archives", i, items.size()));
    if (items[i].reader != nullptr) {
      if (auto checked = check_archive(*items[i].path, *items[i].reader, report, reads); !checked)
        return checked;
    } else {
      report.archive_seen();
      report.skipped(*items[i].path, *items[i].warning);
    }
  }
  if (const auto* archive = table_archive(*repository); archive != nullptr && !report.stopped()) {
    if (auto checked = check_poses(archive->path, *archive->reader, report); !checked)
      return checked;
  }
  if (auto hidden = hidden_rows(*repository); hidden && !report.stopped())
    report.hidden_rows(path, *hidden);
  return {};
}

}  // namespace

Outcome run_check(const CheckCommand& check, Stdout& out) {
  Progress progress(
      check.verbosity == Verbosity::Normal && is_terminal(quillmoor::dat::standard_error()),
      std::chrono::milliseconds(250));
  CheckReport report(out, progress, check.json, check.verbosity);
  EntryReads reads;
  const auto both = [&](const std::string& path,
                        const QetReader& reader) -> tl::expected<void, Failure> {
    if (auto checked = check_archive(path, reader, report, reads); !checked) return checked;
    return check_poses(path, reader, report);
  };
  for (const std::string& path : check.paths) {
    if (report.stopped()) break;
    tl::expected<void, Failure> checked;
    if (path == "-") {
      auto reader = open_archive(path);
      if (!reader) {
        report.archive_seen();
        report.skipped(path, chain_text(reader.error().error));
      } else {
        checked = both(path, *reader);
      }
    } else if (auto kind = quillmoor::content::path_kind(path); !kind) {
      // The system ran out of memory while asking: nothing to say about the path.
      return fail(std::move(kind.error()));
    } else if (*kind == quillmoor::content::PathKind::Directory) {
      checked = check_folder(path, report, progress, reads);
    } else {
      auto repository = ContentRepository::from_qet_path(path);
      if (!repository) {
        report.archive_seen();
        report.skipped(path, chain_text(repository.error()));
      } else {
        const auto& archive = repository->archives().front();
        checked = both(archive.path, *archive.reader);
      }
    }
    if (!checked) {
      progress.clear();
      return tl::make_unexpected(std::move(checked.error()));
    }
  }
  report.summary();
  return report.problems() == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace qetpack
