#include "verbs/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include "formats/json_out.h"
#include "formats/table_text.h"
#include "missing_poses.h"
#include "quillmoor_content/display.h"
#include "quillmoor_content/repository.h"
#include "quillmoor_dat/byte_buffer.h"
#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/layered_resolver.h"
#include "verbs/extract.h"  // SpanCursor, key_text

namespace qetpack {
namespace {

using quillmoor::content::display_path;

using quillmoor::content::ChainError;
using quillmoor::content::ContentRepository;
using quillmoor::dat::BinResult;
using quillmoor::dat::ByteBuffer;
using quillmoor::dat::ChatPoseTable;
using quillmoor::dat::DatError;
using quillmoor::dat::QetReader;
using quillmoor::dat::ResourceKey;
using EntryInfo = QetReader::EntryInfo;

constexpr const ResourceKey& kTableKey = quillmoor::content::kChatPoseTableKey;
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

// ----- which, and where check finds the table

// How one archive answers for a key.
struct Answer {
  std::string_view kind;  // regular, fallback, absent or unreadable
  std::optional<std::uint32_t> size;
  std::string why;  // for unreadable
};

Answer answer_of(const QetReader& reader, const ResourceKey& key) {
  auto entry = reader.find_entry(key);
  if (entry) return {entry->is_fallback() ? "fallback" : "regular", entry->size, ""};
  if (entry.error().is<DatError::NotFound>()) return {"absent", std::nullopt, ""};
  return {"unreadable", std::nullopt, entry.error().message()};
}

// The index of the answer that wins, as the layered resolver picks it: the first regular entry,
// else the first fallback one.
std::optional<std::size_t> winner_of(std::span<const Answer> answers) {
  std::optional<std::size_t> first_fallback;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].kind == "regular") return i;
    if (answers[i].kind == "fallback" && !first_fallback) first_fallback = i;
  }
  return first_fallback;
}

// The archive mimecat reads the chat pose table from; null when none holds it.
const ContentRepository::MountedArchive* table_archive(const ContentRepository& repository) {
  std::vector<Answer> answers;
  for (const auto& archive : repository.archives())
    answers.push_back(answer_of(*archive.reader, kTableKey));
  const auto winner = winner_of(answers);
  return winner ? &repository.archives()[*winner] : nullptr;
}

// ----- check

// What check found, as lines or as one JSON document. Paths are raw bytes, "-" standard input.
// Problems stream out as they are found; warnings, at most a table's tokens per path, are kept for
// the document's end.
class CheckReport {
 public:
  CheckReport(Stdout& out, Progress& progress, bool json)
      : out_(out), progress_(progress), json_(json) {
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
  void archive_seen() { ++archives_; }
  void entry_seen() { ++entries_; }
  bool stopped() const { return out_.failed(); }

  void summary() {
    progress_.clear();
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
  if (const auto* archive = table_archive(*repository); archive != nullptr && !report.stopped())
    return check_poses(archive->path, *archive->reader, report);
  return {};
}

// ----- diff

// Walks two lists sorted by `key` side by side: `only_a`, `only_b` or `both` for each key.
template <typename T, typename Key, typename OnlyA, typename OnlyB, typename Both>
void merge_walk(std::span<const T> a, std::span<const T> b, Key key, OnlyA only_a, OnlyB only_b,
                Both both) {
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && key(a[i]) < key(b[j]))) {
      only_a(a[i++]);
    } else if (i == a.size() || key(b[j]) < key(a[i])) {
      only_b(b[j++]);
    } else {
      both(a[i++], b[j++]);
    }
  }
}

// ----- decode-table

// The table the sources give for its key: the first regular entry, else the first fallback one.
tl::expected<ByteBuffer, Failure> resolve_table(std::vector<quillmoor::dat::SourceHandle> sources,
                                                const std::optional<std::string>& origin) {
  auto bytes =
      quillmoor::content::read_asset(std::move(sources), kTableKey, kTableDescription, origin);
  if (!bytes) {
    ChainError error = std::move(bytes.error().error);
    if (bytes.error().kind == quillmoor::content::AssetReadError::Kind::Missing)
      return fail(std::move(error));
    return fail(std::move(error).context(fmt::format("failed to read the {}", kTableDescription)));
  }
  return std::move(*bytes);
}

tl::expected<ByteBuffer, Failure> table_in_archive(QetReader reader, const std::string& name) {
  return resolve_table({std::make_shared<const QetReader>(std::move(reader))}, name);
}

// Whether the file at `path` starts with the QET magic; false when it cannot be read.
bool starts_with_magic(const std::string& path) {
  const quillmoor::dat::FileDescriptor file(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  char head[4];
  return file.get() >= 0 && ::pread(file.get(), head, sizeof head, 0) == 4 &&
         quillmoor::dat::has_qet_magic(std::string_view(head, sizeof head));
}

// The table bytes SOURCE names; `identity` is set when SOURCE is a file.
tl::expected<ByteBuffer, Failure> table_source(const std::string& source,
                                               std::optional<FileIdentity>& identity) {
  const auto copy = [](std::string_view bytes) -> tl::expected<ByteBuffer, Failure> {
    auto copied = ByteBuffer::copy_of(std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (!copied) return fail("failed to read the chat pose table", copied.error().message());
    return std::move(*copied);
  };
  if (source == "-") {
    auto input = read_input(source, std::numeric_limits<std::uint64_t>::max(), "");
    if (!input) return tl::make_unexpected(std::move(input.error()));
    if (!quillmoor::dat::has_qet_magic(input->bytes)) return copy(input->bytes);
    auto reader = archive_from_bytes(input->bytes, "standard input");
    if (!reader) return tl::make_unexpected(std::move(reader.error()));
    return table_in_archive(std::move(*reader), "standard input");
  }
  auto kind = quillmoor::content::path_kind(source);
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == quillmoor::content::PathKind::Directory) {
    auto repository = ContentRepository::open(source);
    if (!repository) return fail(std::move(repository.error()));
    return resolve_table(repository->sources(), repository->origin());
  }
  identity = identity_of(source);
  if (!identity) {
    // Nothing by that name: mimecat's way of finding an archive for it.
    auto repository = ContentRepository::open(source);
    if (!repository) return fail(std::move(repository.error()));
    identity = identity_of(repository->archives().front().path);
    return resolve_table(repository->sources(), repository->origin());
  }
  if (quillmoor::content::has_qet_extension(source) || starts_with_magic(source)) {
    auto reader = open_archive(source);
    if (!reader) return tl::make_unexpected(std::move(reader.error()));
    return table_in_archive(std::move(*reader), quillmoor::content::display_path(source));
  }
  auto input = read_input(source, std::numeric_limits<std::uint64_t>::max(), "");
  if (!input) return tl::make_unexpected(std::move(input.error()));
  return copy(input->bytes);
}

}  // namespace

Outcome run_check(const CheckCommand& check, Stdout& out) {
  Progress progress(is_terminal(STDERR_FILENO), std::chrono::milliseconds(250));
  CheckReport report(out, progress, check.json);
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

Outcome run_which(const WhichCommand& which, Stdout& out) {
  auto repository = ContentRepository::open(which.path);
  if (!repository) return fail(std::move(repository.error()));
  const ResourceKey key{which.namespace_label, which.file_id};
  const auto& archives = repository->archives();

  std::vector<Answer> answers;
  for (const auto& archive : archives) answers.push_back(answer_of(*archive.reader, key));
  const std::optional<std::size_t> winner = winner_of(answers);
  std::vector<const ContentRepository::SkippedArchive*> skipped;
  for (const auto& s : repository->skipped()) skipped.push_back(&s);
  std::sort(skipped.begin(), skipped.end(),
            [](const auto* a, const auto* b) { return a->path < b->path; });
  const int status = winner ? kExitSuccess : kExitFailure;

  if (which.json) {
    Json doc;
    doc["namespace"] = key.namespace_label;
    doc["file_id"] = key.file_id;
    doc["archives"] = Json::array();
    for (std::size_t i = 0; i < answers.size(); ++i) {
      Json item;
      set_name(item, "path", archives[i].path);
      item["answer"] = answers[i].kind;
      if (answers[i].size) item["size"] = *answers[i].size;
      if (!answers[i].why.empty()) item["reason"] = answers[i].why;
      doc["archives"].push_back(std::move(item));
    }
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
    out.write(json_document(doc));
    return status;
  }

  std::size_t size_width = std::string_view("SIZE").size();
  for (const Answer& answer : answers) {
    if (answer.size) size_width = std::max(size_width, fmt::formatted_size("{}", *answer.size));
  }
  const std::size_t number_width =
      std::max<std::size_t>(1, fmt::formatted_size("{}", answers.size()));
  out.write(fmt::format("{}\n", key_text(shown_name(key.namespace_label), key.file_id)));
  out.write(fmt::format("  {:>{}}  {:<10}  {:>{}}  {}\n", "#", number_width, "ANSWER", "SIZE",
                        size_width, "ARCHIVE"));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Answer& answer = answers[i];
    const std::string size = answer.size ? fmt::format("{}", *answer.size) : "-";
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
  return status;
}

Outcome run_diff(const DiffCommand& diff, Stdout& out) {
  const auto trouble = [](ChainError error) {
    return tl::make_unexpected(Failure(std::move(error), kExitTrouble));
  };
  // Two encoded tables are the likeliest files that are not content.
  const auto not_content = [&](ChainError error, const std::string& path) {
    auto failure = trouble(std::move(error));
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !starts_with_magic(path)) {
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
  Json tokens = Json::array(), poses = Json::array();
  const auto token = [&](const SoulEmoteToken* x, const SoulEmoteToken* y) {
    differ = true;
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
        if (x.pose != y.pose) token(&x, &y);
      });
  merge_walk<SoulEmotePose>(
      catalog_a->poses(), catalog_b->poses(), [](const SoulEmotePose& p) { return p.pose; },
      [&](const SoulEmotePose& p) { pose(&p, nullptr); },
      [&](const SoulEmotePose& p) { pose(nullptr, &p); },
      [&](const SoulEmotePose& x, const SoulEmotePose& y) {
        if (x.my_emote != y.my_emote || x.other_emote != y.other_emote) pose(&x, &y);
      });
  if (diff.json) {
    Json doc;
    doc["equal"] = !differ;
    doc["tokens"] = std::move(tokens);
    doc["poses"] = std::move(poses);
    out.write(json_document(doc));
  }
  return differ ? kExitDiffer : kExitSuccess;
}

Outcome run_decode_table(const DecodeTableCommand& decode, Stdout& out) {
  std::optional<FileIdentity> identity;
  auto table = table_source(decode.source, identity);
  if (!table) return tl::make_unexpected(std::move(table.error()));
  const std::string output = decode.output.value_or("-");
  if (auto refused = refuse_overwriting_an_input(output, {{decode.source, identity}}, "source");
      !refused) {
    return tl::make_unexpected(std::move(refused.error()));
  }
  auto text = decode.json ? table_to_json(table->span()) : table_to_tsv(table->span());
  if (!text) return fail(std::move(text.error()));
  if (auto written = write_output(output, *text, out); !written)
    return tl::make_unexpected(std::move(written.error()));
  return kExitSuccess;
}

}  // namespace qetpack
