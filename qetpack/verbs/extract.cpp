#include "verbs/extract.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive_lookups.h"
#include "formats/manifest.h"
#include "formats/member_pattern.h"
#include "quillmoor_content/display.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/output_folder.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_dat/replace_file.h"

namespace qetpack {
namespace {

using quillmoor::content::ChainError;
using quillmoor::content::display_path;
using quillmoor::dat::ByteBuffer;
using quillmoor::dat::FileReplacement;
using quillmoor::dat::IoError;
using quillmoor::dat::NamespaceSpan;
using quillmoor::dat::QetReader;
using EntryInfo = QetReader::EntryInfo;

// Compressed entries from this size on are written a frame at a time, each frame by any thread,
// when every frame says its size and none is larger than kPieceMost: room for a frame is kept by
// each thread from piece to piece.
constexpr std::uint64_t kPiecesFrom = std::uint64_t{1} << 20;
constexpr std::uint64_t kPieceMost = std::uint64_t{8} << 20;
constexpr std::size_t kMaxPieces = 4096;

// How messages and -v show `relative` beneath `dir`: as tar does, without "./" in the current
// folder. `relative` is made of the archive's names, so its control bytes are escaped.
std::string shown_beneath(const std::string& dir, const std::string& relative) {
  return dir == "." ? shown_name(relative) : joined(display_path(dir), shown_name(relative));
}

// Writes `bytes` to `relative` beneath `folder`, not synced; refused where the archive read,
// `archive` (shown as `archive_name`), lies there.
tl::expected<void, Failure> write_beneath(quillmoor::dat::OutputFolder& folder,
                                          const std::string& dir, const std::string& relative,
                                          std::string_view bytes,
                                          const std::optional<FileIdentity>& archive,
                                          const std::string& archive_name) {
  auto replacement = folder.replace(relative);
  if (replacement && archive && replacement->replaces(*archive)) {
    return fail(ChainError(fmt::format("refusing to write {}: it is the archive {}",
                                       shown_beneath(dir, relative), archive_name)));
  }
  tl::expected<void, quillmoor::dat::IoError> written;
  if (!replacement) {
    written = tl::make_unexpected(std::move(replacement.error()));
  } else if (written = replacement->write(bytes); written) {
    written = replacement->commit(false);
  }
  if (!written)
    return fail(fmt::format("failed to write {}", shown_beneath(dir, relative)),
                written.error().message());
  if (const auto& refused = replacement->mode_refused()) warn_mode_refused(dir, *refused);
  return {};
}

// Entries read and written on `jobs` threads, while the calling thread walks the index, makes the
// folders and keeps the manifest. The failure reported is the one of the lowest record, as if the
// entries had been written one by one.
class EntryWriters {
 public:
  struct Job {
    std::uint64_t index;
    EntryInfo entry;
    std::string key;
    std::string path;  // as messages show it
    FileReplacement file;
  };

  EntryWriters(const QetReader& reader, std::string archive, unsigned jobs)
      : reader_(reader), archive_(std::move(archive)), pool_(jobs) {
    for (unsigned i = 0; i < pool_.threads(); ++i)
      buffers_.emplace_back(ByteBuffer::reusable(), ByteBuffer::reusable());
  }

  // Queues `job`, waiting while the threads are busy. False once a job has failed, or thrown: the
  // walk stops there.
  bool submit(Job job) {
    // Counted done when the job is gone, its file closed: written, or dropped unrun.
    std::shared_ptr<Job> shared = counted(new Job(std::move(job)));
    pool_.run([this, shared = std::move(shared)](unsigned worker) mutable {
      const std::shared_ptr<Job> job = std::move(shared);  // gone when the task ends
      {
        // Past a failure, nothing more is written; before it, everything is.
        const std::lock_guard lock(mutex_);
        if (failure_ && job->index > failure_->first) return;
      }
      auto& [out, scratch] = buffers_[worker];
      write(*job, out, scratch);
    });
    const std::lock_guard lock(mutex_);
    return !failure_ && !pool_.failed();
  }

  // Queues `job` as its pieces, each written at its place by any thread; the file takes its name
  // once the last is written. A large entry then keeps every thread busy, and a thread holds one
  // piece's bytes, not the entry's. False as submit().
  bool submit_pieces(Job job, std::vector<QetReader::EntryPiece> pieces) {
    // Counted done as submit()'s jobs are, once the last piece's task is gone.
    std::shared_ptr<Pieced> shared = counted(new Pieced(std::move(job), pieces.size()));
    open_.push_back(Open{std::move(shared), std::move(pieces), 0});
    // The pieces of as many entries as there are threads, taken in turn: the pieces of one file
    // written at once by several threads wait for each other on the file's lock.
    if (open_.size() >= pool_.threads()) dispatch_pieces(pool_.threads() - 1);
    const std::lock_guard lock(mutex_);
    return !failure_ && !pool_.failed();
  }

  // Waits until every job given so far has closed its files: each holds descriptors until it is
  // written, so a low descriptor limit is met by fewer files at once instead of an error.
  void wait_idle() {
    dispatch_pieces(0);  // else their files stay open
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return pending_ == 0; });
  }

  void fail_at(std::uint64_t index, Failure failure) {
    const std::lock_guard lock(mutex_);
    if (!failure_ || index < failure_->first) failure_.emplace(index, std::move(failure));
  }

  // Waits for every job; the failure of the lowest record, if any. Throws what a job threw (out of
  // memory), which outranks any failure.
  std::optional<Failure> finish() {
    dispatch_pieces(0);
    pool_.wait();
    if (!failure_) return std::nullopt;
    return std::move(failure_->second);
  }

  // After finish(): why the file system refused a file its mode, when it did.
  const std::optional<IoError>& mode_refused() const noexcept { return mode_refused_; }

  // The read error of `entry`, for the walk's own failures: it comes first, as one by one.
  std::optional<Failure> read_failure(std::uint64_t index, const EntryInfo& entry,
                                      std::string_view key) const {
    ByteBuffer out, scratch;
    if (auto read = reader_.read_entry(entry, out, scratch); !read)
      return extract_failure(index, key, read.error());
    return std::nullopt;
  }

 private:
  Failure extract_failure(std::uint64_t index, std::string_view key,
                          const quillmoor::dat::DatError& error) const {
    return Failure(ChainError(error.message())
                       .context(fmt::format("failed to extract {} (record {}) from {}", key, index,
                                            archive_)));
  }

  void write(Job& job, ByteBuffer& out, ByteBuffer& scratch) {
    tl::expected<void, IoError> written;
    const auto take = [&](std::uint64_t at, std::span<const std::byte> bytes) {
      written = quillmoor::dat::write_all_at(
          job.file.fd(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, at);
      return written.has_value();
    };
    // A small compressed entry as one piece: decoded in the thread's kept room.
    const QetReader::EntryPiece whole{0, job.entry.size, 0, job.entry.comp_size};
    if (auto read = job.entry.is_compressed() && job.entry.size < kPiecesFrom
                        ? reader_.read_entry_piece(job.entry, whole, out, scratch, take)
                        : reader_.read_entry(job.entry, out, scratch, take);
        !read)
      return fail_at(job.index, extract_failure(job.index, job.key, read.error()));
    if (written) written = job.file.commit(false);
    if (!written) {
      fail_at(job.index, Failure(ChainError(written.error().message())
                                     .context(fmt::format("failed to write {}", job.path))));
    } else if (const auto& refused = job.file.mode_refused()) {
      const std::lock_guard lock(mutex_);
      if (!mode_refused_) mode_refused_ = *refused;
    }
  }

  // `made` as a job pending until it is gone, which wait_idle() waits for. Counted first: should
  // the shared_ptr fail to allocate, its deleter still runs and the count stays even.
  template <typename T>
  std::shared_ptr<T> counted(T* made) {
    {
      const std::lock_guard lock(mutex_);
      ++pending_;
    }
    return std::shared_ptr<T>(made, [this](T* done) {
      delete done;
      const std::lock_guard lock(mutex_);
      if (--pending_ == 0) idle_.notify_all();
    });
  }

  struct Pieced {
    Pieced(Job j, std::size_t pieces) : job(std::move(j)), left(pieces) {}
    Job job;
    std::atomic<std::size_t> left;  // pieces not yet done
    std::atomic<bool> failed{false};
  };

  // An entry whose pieces are still to be queued.
  struct Open {
    std::shared_ptr<Pieced> shared;
    std::vector<QetReader::EntryPiece> pieces;
    std::size_t next;  // the first piece not yet queued
  };

  // Queues a piece of each open entry in turn until `keep` entries or fewer have pieces left.
  void dispatch_pieces(std::size_t keep) {
    while (open_.size() > keep) {
      for (Open& entry : open_) {
        pool_.run([this, shared = entry.shared, piece = entry.pieces[entry.next]](unsigned worker) {
          auto& [out, scratch] = buffers_[worker];
          write_piece(*shared, piece, out, scratch);
        });
        ++entry.next;
      }
      std::erase_if(open_, [](const Open& entry) { return entry.next == entry.pieces.size(); });
    }
  }

  void write_piece(Pieced& shared, const QetReader::EntryPiece& piece, ByteBuffer& out,
                   ByteBuffer& scratch) {
    Job& job = shared.job;
    bool skipped = false;
    {
      const std::lock_guard lock(mutex_);
      skipped = failure_ && job.index > failure_->first;
    }
    if (skipped || shared.failed.load(std::memory_order_acquire)) {
      shared.failed.store(true, std::memory_order_release);
    } else {
      tl::expected<void, IoError> written;
      const auto take = [&](std::uint64_t at, std::span<const std::byte> bytes) {
        written = quillmoor::dat::write_all_at(
            job.file.fd(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, at);
        return written.has_value();
      };
      if (auto read = reader_.read_entry_piece(job.entry, piece, out, scratch, take); !read) {
        shared.failed.store(true, std::memory_order_release);
        fail_at(job.index, extract_failure(job.index, job.key, read.error()));
      } else if (!written) {
        shared.failed.store(true, std::memory_order_release);
        fail_at(job.index, Failure(ChainError(written.error().message())
                                       .context(fmt::format("failed to write {}", job.path))));
      }
    }
    // The last piece done puts the file in place.
    if (shared.left.fetch_sub(1, std::memory_order_acq_rel) != 1 ||
        shared.failed.load(std::memory_order_acquire))
      return;
    if (auto committed = job.file.commit(false); !committed) {
      fail_at(job.index, Failure(ChainError(committed.error().message())
                                     .context(fmt::format("failed to write {}", job.path))));
    } else if (const auto& refused = job.file.mode_refused()) {
      const std::lock_guard lock(mutex_);
      if (!mode_refused_) mode_refused_ = *refused;
    }
  }

  const QetReader& reader_;
  std::string archive_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::uint64_t pending_ = 0;  // jobs given whose files are still open
  std::optional<std::pair<std::uint64_t, Failure>> failure_;
  std::optional<IoError> mode_refused_;  // the first: warned of once the threads are done
  std::vector<Open> open_;
  std::vector<std::pair<ByteBuffer, ByteBuffer>> buffers_;  // a thread's: kept from entry to entry
  WorkerPool pool_;  // last: its threads end before what they use
};

Outcome extract_all(const ExtractCommand& extract, Stdout& out) {
  std::optional<FileIdentity> identity;
  auto reader = open_archive(extract.archive, &identity);
  if (!reader) return tl::make_unexpected(std::move(reader.error()));
  const std::string& dir = *extract.directory;
  const std::string name = shown_input(extract.archive);
  // Checked before the folder is touched: a pattern that matches nothing writes nothing.
  MemberPatterns patterns(extract.patterns);
  std::uint64_t total = entry_count(*reader);
  if (!patterns.choose_all()) {
    auto counted = count_chosen(*reader, patterns);
    if (!counted)
      return fail(fmt::format("failed to read the index of {}", name), counted.error().message());
    if (const std::string unused = patterns.unused(); !unused.empty())
      return fail(ChainError(fmt::format("no entry of {} matches '{}'", name, unused)));
    total = *counted;
  }
  auto folder = quillmoor::dat::OutputFolder::open(dir);
  if (!folder)
    return fail(fmt::format("failed to make the folder {}", display_path(dir)),
                folder.error().message());

  Manifest manifest;
  // A namespace without entries is no member a pattern chooses.
  for (const NamespaceSpan& span : reader->namespace_spans()) {
    if (span.entry_count == 0 && patterns.choose_all())
      manifest.empty_namespaces.emplace_back(span.name.as_str());
  }
  SpanCursor runs(reader->namespace_spans());
  std::unordered_map<std::string, std::uint64_t> seen;  // records of each path so far
  EntryWriters writers(*reader, name, extract.jobs != 0 ? extract.jobs : available_cores());
  const bool verbose = extract.verbosity == Verbosity::Verbose;
  // The names -v prints are the progress; the two would cross on one terminal.
  Progress progress(
      extract.verbosity == Verbosity::Normal && is_terminal(quillmoor::dat::standard_error()),
      std::chrono::seconds(1));
  std::uint64_t bytes = 0;
  std::uint64_t index = 0;
  std::uint64_t done = 0;  // of the chosen entries
  auto walked = reader->for_each_entry([&](const EntryInfo& entry) {
    const std::string label(runs.at(index).name.as_str());
    if (!patterns.choose_all() && !patterns.matches(entry_path(label, entry.file_id))) {
      ++index;
      return true;
    }
    std::string relative = entry_path(label, entry.file_id);
    // The n-th record of a key gets ".n": no entry's path ends so, so no other can take it.
    if (const std::uint64_t n = ++seen[relative]; n > 1) relative += fmt::format(".{}", n);
    std::string key = key_text(label, entry.file_id);
    std::string path = shown_beneath(dir, relative);
    auto file = [&] {
      auto opened = folder->replace(relative);
      const auto code = opened ? std::nullopt : opened.error().os_code();
      if (code != EMFILE && code != ENFILE) return opened;
      writers.wait_idle();
      return folder->replace(relative);
    }();
    if (!file) {
      auto failure = writers.read_failure(index, entry, key);
      writers.fail_at(index, failure
                                 ? std::move(*failure)
                                 : Failure(ChainError(file.error().message())
                                               .context(fmt::format("failed to write {}", path))));
      return false;
    }
    // The archive lying in the folder at an entry's path would be replaced by that entry.
    if (identity && file->replaces(*identity)) {
      writers.fail_at(
          index, Failure(ChainError(fmt::format("refusing to write {}: it is the archive {}", path,
                                                display_path(extract.archive)))));
      return false;
    }
    if (verbose) out.write(path + "\n");
    EntryWriters::Job job{index, entry, std::move(key), std::move(path), std::move(*file)};
    quillmoor::dat::QetEntryOptions options;
    options.compress = entry.is_compressed();
    options.fallback = entry.is_fallback();
    options.type_id = entry.type_id;
    options.storage_id = entry.storage_id;
    options.ignored_flags = entry.ignored_flags();
    manifest.entries.push_back(ManifestEntry{label, entry.file_id, std::move(relative), options});
    ++index;
    ++done;
    bytes += entry.size;
    if (progress.due()) {
      progress.show(fmt::format("extracted {} of {} entries, {} MB, {}", done, total,
                                bytes / 1'000'000, progress.rate(bytes)));
    }
    if (entry.is_compressed() && entry.size >= kPiecesFrom) {
      auto pieces = reader->entry_pieces(entry, kPieceMost, kMaxPieces);
      if (pieces && !pieces->empty() &&
          std::all_of(pieces->begin(), pieces->end(),
                      [](const auto& p) { return p.size <= kPieceMost; }))
        return writers.submit_pieces(std::move(job), std::move(*pieces));
    }
    return writers.submit(std::move(job));
  });
  auto failure = writers.finish();
  // Warned of here, not by the threads, so that the progress line is erased first.
  if (const auto& refused = writers.mode_refused()) {
    progress.clear();
    warn_mode_refused(dir, *refused);
  }
  if (failure) return tl::make_unexpected(std::move(*failure));
  if (!walked)
    return fail(fmt::format("failed to read the index of {}", name), walked.error().message());

  // Nothing is synced, as tar syncs nothing: an extraction cut short is run again.
  if (auto written =
          write_beneath(*folder, dir, std::string(kManifestName), format_manifest(manifest),
                        identity, display_path(extract.archive));
      !written)
    return tl::make_unexpected(std::move(written.error()));
  return kExitSuccess;
}

// What the archive holds near an absent key: the ids either side of it in its namespace, or the
// namespaces when it has none of that name.
std::optional<std::string> nearest_keys(const QetReader& reader, const ExtractCommand& extract,
                                        const std::string& name) {
  const NamespaceSpan* run = nullptr;
  std::vector<std::string> labels;
  for (const NamespaceSpan& span : reader.namespace_spans()) {
    labels.push_back(shown_name(span.name.as_str()));
    if (span.name.as_str() == extract.namespace_label) run = &span;
  }
  if (run == nullptr) {
    std::string list;
    for (const std::string& label : labels) list += (list.empty() ? "" : ", ") + label;
    return fmt::format("{} has no namespace {}; it has {}", name,
                       shown_name(extract.namespace_label), list.empty() ? "none" : list);
  }
  std::optional<std::uint32_t> below, above;
  SpanCursor runs(reader.namespace_spans());
  std::uint64_t index = 0;
  auto walked = reader.for_each_entry([&](const EntryInfo& entry) {
    const bool in_run = &runs.at(index++) == run;
    if (in_run && entry.file_id < extract.file_id && (!below || entry.file_id > *below))
      below = entry.file_id;
    if (in_run && entry.file_id > extract.file_id && (!above || entry.file_id < *above))
      above = entry.file_id;
    return true;
  });
  if (!walked || (!below && !above)) return std::nullopt;
  std::string ids;
  if (below) ids = fmt::format("0x{:08X}", *below);
  if (above) ids += fmt::format("{}0x{:08X}", below ? " and " : "", *above);
  return fmt::format("the nearest ids in {} of {} are {}", shown_name(extract.namespace_label),
                     name, ids);
}

}  // namespace

Outcome run_extract(const ExtractCommand& extract, Stdout& out) {
  if (extract.directory) return extract_all(extract, out);
  if (auto refused = refuse_a_terminal(extract.output.has_value(), "an entry's bytes", "them");
      !refused) {
    return tl::make_unexpected(std::move(refused.error()));
  }
  std::optional<FileIdentity> identity;
  auto reader = open_archive(extract.archive, &identity);
  if (!reader) return tl::make_unexpected(std::move(reader.error()));
  auto bytes = reader->get_file_by_key({extract.namespace_label, extract.file_id});
  if (!bytes) {
    auto failure = fail(fmt::format("failed to extract {} from {}",
                                    key_text(extract.namespace_label, extract.file_id),
                                    shown_input(extract.archive)),
                        bytes.error().message());
    if (bytes.error().is<quillmoor::dat::DatError::NotFound>())
      failure.value().hint = nearest_keys(*reader, extract, shown_input(extract.archive));
    return failure;
  }
  const std::string output = extract.output.value_or("-");
  if (auto refused = refuse_overwriting_an_input(output, {{extract.archive, identity}}, "archive");
      !refused) {
    return tl::make_unexpected(std::move(refused.error()));
  }
  if (auto written = write_output(output, bytes->as_chars(), out); !written)
    return tl::make_unexpected(std::move(written.error()));
  return kExitSuccess;
}

}  // namespace qetpack
