#include "archive_verbs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>  // memfd_create
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json_out.h"
#include "manifest.h"
#include "missing_poses.h"
#include "pose_table_source.h"
#include "quillmoor_content/display.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/output_folder.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_dat/replace_file.h"

namespace qetpack {
namespace {

using quillmoor::content::display_path;

using quillmoor::content::ChainError;
using quillmoor::dat::ByteBuffer;
using quillmoor::dat::FileDescriptor;
using quillmoor::dat::FileReplacement;
using quillmoor::dat::IoError;
using quillmoor::dat::NamespaceSpan;
using quillmoor::dat::QetArchiveWriter;
using quillmoor::dat::QetReader;
using quillmoor::dat::QetWriteFailure;
using quillmoor::dat::QetWriter;
using EntryInfo = QetReader::EntryInfo;
using Inputs = std::vector<std::pair<std::string, std::optional<FileIdentity>>>;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kEntryLimit = "an entry holds at most";

// The folder a relative path in a manifest is taken from; standard input's is the working folder.
std::string folder_of(const std::string& path) {
  if (path == "-") return ".";
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string joined(const std::string& folder, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return folder.ends_with('/') ? fmt::format("{}{}", folder, path)
                               : fmt::format("{}/{}", folder, path);
}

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

std::uint64_t entry_count(const QetReader& reader) {
  std::uint64_t total = 0;
  for (const NamespaceSpan& span : reader.namespace_spans()) total += span.entry_count;
  return total;
}

// Rows are formatted into one reused buffer: a listing may have millions.
Outcome list_json(const QetReader& reader, const std::string& name, Stdout& out) {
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
  auto walked = reader.for_each_entry([&](const EntryInfo& entry) {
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

// Writes `bytes` to `relative` beneath `folder`, not synced; refused where the archive read,
// `archive` (shown as `archive_name`), lies there.
tl::expected<void, Failure> write_beneath(quillmoor::dat::OutputFolder& folder,
                                          const std::string& dir, const std::string& relative,
                                          std::string_view bytes,
                                          const std::optional<FileIdentity>& archive,
                                          const std::string& archive_name) {
  auto replacement = folder.replace(relative);
  if (replacement && archive && replacement->replaces(archive->device, archive->inode)) {
    return fail(ChainError(fmt::format("refusing to write {}: it is the archive {}",
                                       display_path(joined(dir, relative)), archive_name)));
  }
  tl::expected<void, quillmoor::dat::IoError> written;
  if (!replacement) {
    written = tl::make_unexpected(std::move(replacement.error()));
  } else if (written = replacement->write(bytes); written) {
    written = replacement->commit(false);
  }
  if (!written)
    return fail(fmt::format("failed to write {}", display_path(joined(dir, relative))),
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
    auto shared = std::make_shared<Job>(std::move(job));
    pool_.run([this, shared](unsigned worker) {
      {
        // Past a failure, nothing more is written; before it, everything is.
        const std::lock_guard lock(mutex_);
        if (failure_ && shared->index > failure_->first) return;
      }
      auto& [out, scratch] = buffers_[worker];
      write(*shared, out, scratch);
    });
    const std::lock_guard lock(mutex_);
    return !failure_ && !pool_.failed();
  }

  void fail_at(std::uint64_t index, Failure failure) {
    const std::lock_guard lock(mutex_);
    if (!failure_ || index < failure_->first) failure_.emplace(index, std::move(failure));
  }

  // Waits for every job; the failure of the lowest record, if any. Throws what a job threw (out of
  // memory), which outranks any failure.
  std::optional<Failure> finish() {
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
    if (auto read = reader_.read_entry(job.entry, out, scratch, take); !read)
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

  const QetReader& reader_;
  std::string archive_;
  std::mutex mutex_;
  std::optional<std::pair<std::uint64_t, Failure>> failure_;
  std::optional<IoError> mode_refused_;  // the first: warned of once the threads are done
  std::vector<std::pair<ByteBuffer, ByteBuffer>> buffers_;  // a thread's: kept from entry to entry
  WorkerPool pool_;  // last: its threads end before what they use
};

Outcome extract_all(const ExtractCommand& extract, Stdout&) {
  std::optional<FileIdentity> identity;
  auto reader = open_archive(extract.archive, &identity);
  if (!reader) return tl::make_unexpected(std::move(reader.error()));
  const std::string& dir = *extract.directory;
  const std::string name = shown_input(extract.archive);
  auto folder = quillmoor::dat::OutputFolder::open(dir);
  if (!folder)
    return fail(fmt::format("failed to make the folder {}", display_path(dir)),
                folder.error().message());

  Manifest manifest;
  for (const NamespaceSpan& span : reader->namespace_spans()) {
    if (span.entry_count == 0) manifest.empty_namespaces.emplace_back(span.name.as_str());
  }
  SpanCursor runs(reader->namespace_spans());
  std::set<std::string> taken;
  EntryWriters writers(*reader, name, extract.jobs != 0 ? extract.jobs : available_cores());
  Progress progress(is_terminal(STDERR_FILENO), std::chrono::seconds(1));
  const std::uint64_t total = entry_count(*reader);
  std::uint64_t bytes = 0;
  std::uint64_t index = 0;
  auto walked = reader->for_each_entry([&](const EntryInfo& entry) {
    const std::string label(runs.at(index).name.as_str());
    std::string relative = entry_path(label, entry.file_id);
    for (int n = 2; !taken.insert(relative).second; ++n)
      relative = fmt::format("{}.{}", entry_path(label, entry.file_id), n);
    std::string key = key_text(label, entry.file_id);
    std::string path = display_path(joined(dir, relative));
    auto file = folder->replace(relative);
    if (!file) {
      auto failure = writers.read_failure(index, entry, key);
      writers.fail_at(index, failure
                                 ? std::move(*failure)
                                 : Failure(ChainError(file.error().message())
                                               .context(fmt::format("failed to write {}", path))));
      return false;
    }
    // The archive lying in the folder at an entry's path would be replaced by that entry.
    if (identity && file->replaces(identity->device, identity->inode)) {
      writers.fail_at(
          index, Failure(ChainError(fmt::format("refusing to write {}: it is the archive {}", path,
                                                display_path(extract.archive)))));
      return false;
    }
    EntryWriters::Job job{index, entry, std::move(key), std::move(path), std::move(*file)};
    quillmoor::dat::QetEntryOptions options;
    options.compress = entry.is_compressed();
    options.fallback = entry.is_fallback();
    options.type_id = entry.type_id;
    options.storage_id = entry.storage_id;
    options.ignored_flags = entry.ignored_flags();
    manifest.entries.push_back(ManifestEntry{label, entry.file_id, std::move(relative), options});
    ++index;
    bytes += entry.size;
    if (progress.due()) {
      progress.show(fmt::format("extracted {} of {} entries, {} MB, {}", index, total,
                                bytes / 1'000'000, progress.rate(bytes)));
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

// A file without a name for an archive on its way to where it cannot be written at positions.
tl::expected<FileDescriptor, IoError> spool_file() {
  const char* tmpdir = std::getenv("TMPDIR");
  for (const char* folder : {tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp", "/tmp"}) {
    FileDescriptor fd(::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.get() >= 0) return fd;
  }
  FileDescriptor memory(::memfd_create("qetpack-archive", MFD_CLOEXEC));
  if (memory.get() < 0) return tl::make_unexpected(IoError::from_errno(errno));
  return memory;
}

// All of `spool` to `fd`, or to standard output when `fd` is -1.
tl::expected<void, IoError> copy_out(const FileDescriptor& spool, int fd, Stdout& out) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  for (std::uint64_t at = 0;;) {
    const ssize_t n = ::pread(spool.get(), buffer.get(), kChunk, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::make_unexpected(IoError::from_errno(errno));
    if (n == 0) return {};
    at += static_cast<std::uint64_t>(n);
    const std::string_view chunk(buffer.get(), static_cast<std::size_t>(n));
    if (fd < 0) {
      out.write(chunk);
      if (out.failed()) return {};  // reported as standard output's failure
    } else if (auto written = quillmoor::dat::write_all(fd, chunk); !written) {
      return written;
    }
  }
}

// Archives, tables and entries are binary more often than not, and a terminal would take their
// bytes as commands: standard output that is a terminal gets them only when -o - asks for it.
tl::expected<void, Failure> refuse_a_terminal(bool asked, std::string_view what,
                                              std::string_view them) {
  if (asked || !is_terminal(STDOUT_FILENO)) return {};
  return fail(ChainError(fmt::format(
      "refusing to write {} to a terminal; give -o FILE, or -o - to write {} here anyway", what,
      them)));
}

}  // namespace

std::string key_text(std::string_view label, std::uint32_t file_id) {
  return fmt::format("{}:0x{:08X}", label, file_id);
}

Outcome run_create(const CreateCommand& create, Stdout& out) {
  if (create.output == "-") {
    if (auto refused = refuse_a_terminal(create.output_by_option, "an archive", "it"); !refused)
      return tl::make_unexpected(std::move(refused.error()));
  }
  QetArchiveWriter writer(create.jobs != 0 ? create.jobs : available_cores());
  Inputs inputs;
  // Each input is opened once before anything is written, so that a missing file or one past the
  // entry limit stops the run before the output is touched, and again when its turn comes: an
  // archive of thousands of files holds one of them open at a time.
  const auto add =
      [&](const std::string& label, std::uint32_t id, const std::string& path,
          std::function<tl::expected<FileDescriptor, std::string>()> open,
          const quillmoor::dat::QetEntryOptions& options) -> tl::expected<void, Failure> {
    const std::string name = shown_input(path);
    auto opened = open();
    if (!opened) return fail(fmt::format("failed to read {}", name), opened.error());
    struct stat st;
    if (::fstat(opened->get(), &st) != 0)
      return fail(fmt::format("failed to read {}", name), IoError::from_errno(errno).message());
    std::optional<FileIdentity> identity;
    // A FIFO or a device is read from this descriptor when its turn comes: opened a second time, a
    // FIFO would wait for a writer that already wrote to the first reader, or died of its close.
    std::shared_ptr<FileDescriptor> stream;
    if (!S_ISREG(st.st_mode)) stream = std::make_shared<FileDescriptor>(std::move(*opened));
    if (S_ISREG(st.st_mode)) {
      identity = FileIdentity{st.st_dev, st.st_ino};
      if (static_cast<std::uint64_t>(st.st_size) > QetWriter::kMaxEntrySize) {
        return fail(fmt::format("failed to read {}", name),
                    fmt::format("it holds {} bytes; {} {}", st.st_size, kEntryLimit,
                                QetWriter::kMaxEntrySize));
      }
    }
    inputs.emplace_back(path, identity);
    writer.add(
        label, id,
        [open = std::move(open), name, stream]()
            -> tl::expected<std::unique_ptr<quillmoor::dat::QetEntrySource>, QetWriteFailure> {
          auto fd = stream ? tl::expected<FileDescriptor, std::string>(std::move(*stream)) : open();
          if (!fd) return tl::make_unexpected(QetWriteFailure{name, std::move(fd.error())});
          return quillmoor::dat::source_from_descriptor(std::move(*fd), name);
        },
        options);
    return {};
  };
  const auto open_path = [](const std::string& path) {
    return [path]() -> tl::expected<FileDescriptor, std::string> {
      // Standard input is read once, when its entry's turn comes.
      FileDescriptor fd(path == "-" ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                    : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0) return tl::make_unexpected(IoError::from_errno(errno).message());
      return fd;
    };
  };

  for (const EntryArg& entry : create.entries) {
    if (auto added = add(entry.namespace_label, entry.file_id, entry.path, open_path(entry.path),
                         entry.options);
        !added) {
      return tl::make_unexpected(std::move(added.error()));
    }
  }
  for (const std::string& label : create.empty_namespaces) writer.add_namespace(label);
  if (create.manifest) {
    auto text = read_input(*create.manifest, kNoLimit, "");
    if (!text) return tl::make_unexpected(std::move(text.error()));
    inputs.emplace_back(*create.manifest, text->identity);
    auto manifest = parse_manifest(shown_input(*create.manifest), text->bytes, create.defaults);
    if (!manifest) return fail(ChainError(std::move(manifest.error())));
    const std::string folder_path = folder_of(*create.manifest);
    auto folder = std::make_shared<FileDescriptor>(
        ::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder->get() < 0) {
      return fail(fmt::format("failed to read {}", display_path(folder_path)),
                  IoError::from_errno(errno).message());
    }
    for (const ManifestEntry& entry : manifest->entries) {
      const auto open = [folder, file = entry.file] { return open_beneath(folder->get(), file); };
      if (auto added = add(entry.namespace_label, entry.file_id, joined(folder_path, entry.file),
                           open, entry.options);
          !added) {
        return tl::make_unexpected(std::move(added.error()));
      }
    }
    for (const std::string& label : manifest->empty_namespaces) writer.add_namespace(label);
  }

  if (auto refused = refuse_overwriting_an_input(create.output, inputs, "input"); !refused) {
    return tl::make_unexpected(std::move(refused.error()));
  }
  // Entries and bytes packed, on a terminal, for runs of more than about a second.
  Progress progress(is_terminal(STDERR_FILENO), std::chrono::seconds(1));
  const std::size_t total = writer.entry_count();
  writer.on_progress([&](std::size_t entries, std::uint64_t bytes) {
    if (progress.due()) {
      progress.show(fmt::format("packed {} of {} entries, {} MB, {}", entries, total,
                                bytes / 1'000'000, progress.rate(bytes)));
    }
  });
  const auto failed = [&](const QetWriteFailure& failure) {
    return failure.source ? fail(fmt::format("failed to read {}", *failure.source), failure.cause)
                          : fail(fmt::format("failed to write {}", display_path(create.output)),
                                 failure.cause);
  };
  const auto io_failed = [&](const IoError& error) {
    return fail(fmt::format("failed to write {}", display_path(create.output)), error.message());
  };
  // The header is written last, at the start: what cannot be written at positions (standard
  // output, a FIFO, a device) gets the archive from a nameless file once it is whole.
  std::optional<FileReplacement> replacement;
  if (create.output != "-") {
    auto opened = FileReplacement::open(create.output);
    if (!opened) return io_failed(opened.error());
    replacement.emplace(std::move(*opened));
  }
  if (replacement && !replacement->in_place()) {
    if (auto written = writer.write_back_early().write_to(replacement->fd()); !written)
      return failed(written.error());
    if (auto committed = replacement->commit(); !committed) return io_failed(committed.error());
    if (const auto& refused = replacement->mode_refused()) {
      progress.clear();
      warn_mode_refused(create.output, *refused);
    }
    return kExitSuccess;
  }
  auto spool = spool_file();
  if (!spool) return io_failed(spool.error());
  if (auto written = writer.write_to(spool->get()); !written) return failed(written.error());
  if (auto copied = copy_out(*spool, replacement ? replacement->fd() : -1, out); !copied)
    return io_failed(copied.error());
  return kExitSuccess;
}

Outcome run_list(const ListCommand& list, Stdout& out) {
  auto reader = open_archive(list.archive);
  if (!reader) return tl::make_unexpected(std::move(reader.error()));
  const std::string name = shown_input(list.archive);
  if (list.json) return list_json(*reader, name, out);

  const std::span<const NamespaceSpan> spans = reader->namespace_spans();
  out.write(fmt::format("namespaces: {}\n", spans.size()));
  for (const NamespaceSpan& span : spans)
    out.write(fmt::format("  {}\n", shown_name(span.name.as_str())));
  const std::uint64_t count = entry_count(*reader);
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
  auto walked = reader->for_each_entry([&](const EntryInfo& entry) {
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
    return fail(fmt::format("failed to extract {} from {}",
                            key_text(extract.namespace_label, extract.file_id),
                            shown_input(extract.archive)),
                bytes.error().message());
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

Outcome run_encode_table(const EncodeTableCommand& encode, Stdout& out) {
  if (encode.output == "-") {
    if (auto refused = refuse_a_terminal(encode.output_by_option, "a table", "it"); !refused)
      return tl::make_unexpected(std::move(refused.error()));
  }
  PoseTableSourceBuilder builder;
  Inputs inputs;
  for (const std::string& input : encode.inputs) {
    auto text = read_input(input, kNoLimit, "");
    if (!text) return tl::make_unexpected(std::move(text.error()));
    inputs.emplace_back(input, text->identity);
    if (auto added = builder.add_file(shown_input(input), text->bytes); !added)
      return fail(ChainError(std::move(added.error())));
  }
  // Two names for one file would otherwise let the table overwrite its own source.
  if (auto refused = refuse_overwriting_an_input(encode.output, inputs, "source"); !refused) {
    return tl::make_unexpected(std::move(refused.error()));
  }
  auto table = encode_pose_table(builder.source());
  if (!table) return fail(ChainError(std::move(table.error())));
  // Legal, but mimecat shows such a token without emotes: most often a pose name mistyped.
  auto copy = ByteBuffer::copy_of(std::as_bytes(std::span(table->data(), table->size())));
  if (!copy) return fail("failed to check the table's poses", copy.error().message());
  if (auto missing = missing_poses_in_table(std::move(*copy)); missing && !missing->empty()) {
    (void)quillmoor::dat::write_all(STDERR_FILENO, missing_pose_lines(*missing, "warning: "));
  }
  if (auto written = write_output(encode.output, *table, out); !written)
    return tl::make_unexpected(std::move(written.error()));
  return kExitSuccess;
}

}  // namespace qetpack
