// Writes QET archives: header, stored bytes, namespace metadata, then the entry index. The stored
// bytes stream out first; the header, whose offsets depend on them, is written last.
#include "quillmoor_dat/qet_writer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateCCtxSize_usingCParams
#include <zstd.h>

#include "archive/qet_format.h"
#include "quillmoor_dat/file_status.h"
#include "quillmoor_dat/internal/endian.h"
#include "quillmoor_dat/replace_file.h"
#include "quillmoor_dat/resource_namespace.h"
#include "quillmoor_dat/threads.h"
#include "system/write_back.h"

namespace quillmoor::dat {
namespace {

// The header's entry count times the record size must fit 32 bits, and so must the metadata block.
constexpr std::uint32_t kMaxEntries =
    std::numeric_limits<std::uint32_t>::max() / kQetIndexRecordSize;
constexpr std::uint64_t kMaxNamespaces =
    (std::numeric_limits<std::uint32_t>::max() - 4) / kQetNamespaceRecordSize;
constexpr std::uint64_t kMaxEntrySize = QetWriter::kMaxEntrySize;
// Entries are compressed in pieces of at most this size, one call on a pool thread each, so memory
// never holds a whole large entry.
constexpr std::size_t kWholeEntry = std::size_t{4} << 20;
constexpr std::size_t kChunk = std::size_t{1} << 20;
// What the pieces in flight may take between them, their bytes and their compression contexts.
// A context for a 4 MiB piece takes about 1 MB at level 3 but 35 to 70 MB above level 11, where
// pieces are compressed one or two at a time; up to -j 5, level 3 keeps its 3 pieces a thread.
constexpr std::size_t kInFlightBudget = std::size_t{80} << 20;
// Written bytes are handed to the disk in steps of this much, so that the sync before the archive
// takes its name has little left to wait for.
constexpr std::uint64_t kWriteBackStep = std::uint64_t{8} << 20;

// A key whose label is not checked yet: at most a label's length of it.
std::string shown_key(std::string_view label, std::uint32_t file_id) {
  return key_text(label.substr(0, kNamespaceSize), file_id);
}

std::string one_too_many(std::string_view label, std::uint32_t file_id) {
  return fmt::format("entry {} is one too many; an archive holds at most {} entries",
                     shown_key(label, file_id), kMaxEntries);
}

ResourceNamespace::Bytes stored_form(std::string_view label) {
  ResourceNamespace::Bytes bytes{};  // the zero padding is part of the field
  std::memcpy(bytes.data(), label.data(), std::min(label.size(), kNamespaceSize));
  return bytes;
}

// Room for bytes about to be written: not zero-filled first.
struct Bytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;  // filled
  std::size_t capacity = 0;

  static Bytes with_room(std::size_t n) {
    return Bytes{std::make_unique_for_overwrite<char[]>(n), 0, n};
  }
  std::string_view view() const noexcept { return {data.get(), size}; }
};

// Room for the pieces of large entries, given back once written: fresh memory costs a page fault
// every 4 KiB, more than the copy into it. Only the two sizes every full piece takes are kept.
class BufferStock {
 public:
  static constexpr std::size_t kStoredRoom = ZSTD_COMPRESSBOUND(kWholeEntry);

  explicit BufferStock(std::size_t keep) : keep_(keep) {}

  Bytes take(std::size_t capacity) {
    if (std::vector<Bytes>* shelf = shelf_for(capacity)) {
      const std::lock_guard lock(mutex_);
      if (!shelf->empty()) {
        Bytes kept = std::move(shelf->back());
        shelf->pop_back();
        kept.size = 0;
        return kept;
      }
    }
    return Bytes::with_room(capacity);
  }
  void give(Bytes bytes) noexcept {
    std::vector<Bytes>* shelf = bytes.data ? shelf_for(bytes.capacity) : nullptr;
    if (shelf == nullptr) return;
    const std::lock_guard lock(mutex_);
    if (shelf->size() < keep_ && shelf->capacity() > shelf->size())
      shelf->push_back(std::move(bytes));
  }

 private:
  std::vector<Bytes>* shelf_for(std::size_t capacity) noexcept {
    if (capacity == kWholeEntry) return &pieces_;
    if (capacity == kStoredRoom) return &stored_;
    return nullptr;
  }
  std::size_t keep_;
  std::mutex mutex_;
  std::vector<Bytes> pieces_;
  std::vector<Bytes> stored_;

 public:
  // Room reserved up front, so that give() never allocates.
  void reserve() {
    pieces_.reserve(keep_);
    stored_.reserve(keep_);
  }
};

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;

// One-shot compression, as ZSTD_compress does it; a bad level falls back to the default.
Bytes compress_whole(ZSTD_CCtx* cctx, std::string_view data, int level, BufferStock& stock) {
  if (cctx == nullptr) throw std::bad_alloc();
  Bytes out = stock.take(ZSTD_compressBound(data.size()));
  std::size_t n =
      ZSTD_compressCCtx(cctx, out.data.get(), out.capacity, data.data(), data.size(), level);
  if (ZSTD_isError(n)) {
    n = ZSTD_compressCCtx(cctx, out.data.get(), out.capacity, data.data(), data.size(),
                          ZSTD_CLEVEL_DEFAULT);
  }
  if (ZSTD_isError(n)) throw std::bad_alloc();  // only a context without memory fails now
  out.size = n;
  return out;
}

// The memory a piece of `size` bytes takes while in flight: itself (or its compressed bytes) and
// the context that compresses it at `level`, as zstd reckons it.
std::size_t in_flight_cost(int level, std::size_t size) {
  return size + ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(level, size, 0));
}

// Whole entries compressed on a pool's threads; each result comes back through its future. The
// threads share their contexts, so that no more of them are made than pieces are compressed at
// once (a context per worker would make one for each thread that ever ran a piece).
class CompressionPool {
 public:
  CompressionPool(unsigned threads, BufferStock& stock)
      : stock_(stock), pool_(threads, WorkerPool::Backlog::Unbounded) {
    contexts_.reserve(pool_.threads());  // one per thread at most: giving one back never allocates
  }
  ~CompressionPool() { pool_.cancel(); }  // a write that stopped early waits for no piece unwritten
  CompressionPool(const CompressionPool&) = delete;
  CompressionPool& operator=(const CompressionPool&) = delete;

  // 0 when none started: the pieces are then compressed on the writer's thread.
  std::size_t threads() const noexcept { return pool_.on_caller() ? 0 : pool_.threads(); }

  std::future<Bytes> submit(Bytes data, int level) {
    auto task = std::make_shared<Task>(std::move(data), level);
    auto result = task->stored.get_future();
    pool_.run([this, task = std::move(task)](unsigned) { compress(*task); });
    return result;
  }

 private:
  struct Task {
    Task(Bytes d, int l) : data(std::move(d)), level(l) {}
    Bytes data;
    int level;
    std::promise<Bytes> stored;
  };

  void compress(Task& task) {
    CCtx cctx;
    {
      const std::lock_guard lock(mutex_);
      if (!contexts_.empty()) {
        cctx = std::move(contexts_.back());  // the last one given back: its memory is warm
        contexts_.pop_back();
      }
    }
    if (!cctx) cctx.reset(ZSTD_createCCtx());
    std::optional<Bytes> stored;
    std::exception_ptr failure;
    try {
      stored =
          compress_whole(cctx.get(), task.data.view(), task.level, stock_);  // null: out of memory
    } catch (...) {
      failure = std::current_exception();
    }
    stock_.give(std::move(task.data));
    // Given back before the result is seen: the writer may hand over the next piece then, which
    // is to find this context, not make another.
    if (cctx) {
      const std::lock_guard lock(mutex_);
      contexts_.push_back(std::move(cctx));
    }
    if (failure) {
      task.stored.set_exception(failure);
    } else {
      task.stored.set_value(std::move(*stored));
    }
  }

  BufferStock& stock_;
  std::mutex mutex_;
  std::vector<CCtx> contexts_;  // idle
  WorkerPool pool_;             // last: its threads end before what they use
};

class DescriptorSource final : public QetEntrySource {
 public:
  DescriptorSource(FileDescriptor fd, std::string name)
      : fd_(std::move(fd)), name_(std::move(name)) {
    const auto status = file_status(fd_.get());
    regular_ = status && status->kind == FileKind::Regular;
    if (!regular_) return;
    const auto at = position_of(fd_.get());
    if (at && *at <= status->size) size_ = status->size - *at;
  }
  tl::expected<std::size_t, IoError> read(std::span<char> out) override {
    return read_some(fd_.get(), out);
  }
  std::string name() const override { return name_; }
  NativeFile regular_file() const noexcept override { return regular_ ? fd_.get() : kNoFile; }
  std::optional<std::uint64_t> size_hint() const noexcept override { return size_; }

 private:
  FileDescriptor fd_;
  std::string name_;
  bool regular_ = false;
  std::optional<std::uint64_t> size_;
};

class BytesSource final : public QetEntrySource {
 public:
  explicit BytesSource(std::string_view bytes) : bytes_(bytes) {}
  std::string name() const override { return "bytes in memory"; }
  std::optional<std::uint64_t> size_hint() const noexcept override { return bytes_.size(); }
  tl::expected<std::size_t, IoError> read(std::span<char> out) override {
    const std::size_t n = std::min(out.size(), bytes_.size());
    std::memcpy(out.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

// An entry's place once written.
struct Placed {
  std::uint64_t offset;
  std::uint32_t size;
  std::uint32_t stored;
};

// The stream of stored bytes after the header, in index order.
class DataWriter {
 public:
  DataWriter(NativeFile fd, unsigned jobs,
             const std::function<void(std::size_t, std::uint64_t)>& progress,
             const std::function<bool()>& stop, bool write_back)
      : fd_(fd),
        jobs_(jobs),
        progress_(progress),
        stop_(stop),
        stock_(std::size_t{jobs} + 1),
        write_back_(write_back) {
    stock_.reserve();
    if (jobs_ > 1) pool_.emplace(jobs_, stock_);
    if (pool_ && pool_->threads() == 0) pool_.reset();  // none started: compressed here
  }

  using Failure = tl::unexpected<QetWriteFailure>;
  static Failure archive_failure(std::string cause) {
    return tl::make_unexpected(QetWriteFailure{std::nullopt, std::move(cause)});
  }
  static Failure output_failure(const IoError& error) { return archive_failure(error.message()); }

  bool stopping() const { return stop_ && stop_(); }
  static Failure stopped() { return archive_failure(std::string(QetArchiveWriter::kStopped)); }

  // Writes entry `k` from `source`; its place is known once flush() has run.
  tl::expected<void, QetWriteFailure> add(std::size_t k, std::string_view key,
                                          QetEntrySource& source, const QetEntryOptions& options) {
    if (!options.compress) {
      if (auto drained = flush(); !drained) return drained;
      key_ = key;
      return copy(k, source);
    }
    // Pieces of at most kWholeEntry bytes, each compressed to a frame of its own: frames one after
    // the other decompress as one stream, and every piece can go to any thread. An entry of one
    // piece is the frame one-shot compression makes. Each piece is read before the one before it
    // is handed over, to know which piece is the last.
    std::uint64_t size = 0;
    std::optional<std::uint64_t> left = source.size_hint();
    auto piece = read_piece(source, left);
    if (!piece) return tl::make_unexpected(std::move(piece.error()));
    for (;;) {
      size += piece->size;
      if (size > kMaxEntrySize) return holds_too_much(source);
      std::optional<Bytes> next;
      if (piece->size == piece->capacity) {
        if (stopping()) return stopped();
        auto read = read_piece(source, left);
        if (!read) return tl::make_unexpected(std::move(read.error()));
        if (read->size != 0) next = std::move(*read);
      }
      Pending pending{k, std::string(key), next ? std::nullopt : std::optional(size), 0, {}, {}};
      if (pool_) {
        // Handed over only once it fits beside the pieces in flight: a thread may start on it at
        // once.
        pending.cost = in_flight_cost(options.level, piece->size);
        while (!pending_.empty() && in_flight_ + pending.cost > kInFlightBudget) {
          if (auto written = write_oldest(); !written) return written;
        }
        in_flight_ += pending.cost;
        pending.stored = pool_->submit(std::move(*piece), options.level);
      } else {
        pending.ready = compress_whole(inline_context(), piece->view(), options.level, stock_);
        stock_.give(std::move(*piece));
      }
      pending_.push_back(std::move(pending));
      // Bounded: a slow disk must not let compressed pieces pile up in memory. Deep enough that
      // every thread finds the next piece queued while this thread waits for the oldest.
      while (pending_.size() > 3 * std::size_t{jobs_}) {
        if (auto written = write_oldest(); !written) return written;
      }
      // What is done goes out now, so its room comes back for the next pieces.
      while (!pending_.empty() && done(pending_.front())) {
        if (auto written = write_oldest(); !written) return written;
      }
      if (!next) return {};
      piece = std::move(*next);
    }
  }

  // Writes entry `k` as the source holds it; `size` is what it decompresses to.
  tl::expected<void, QetWriteFailure> add_as_stored(std::size_t k, std::string_view key,
                                                    QetEntrySource& source, std::uint32_t size) {
    if (auto drained = flush(); !drained) return drained;
    key_ = key;
    return copy(k, source, size);
  }

  // Writes every piece still being compressed.
  tl::expected<void, QetWriteFailure> flush() {
    while (!pending_.empty()) {
      if (stopping()) return stopped();
      if (auto written = write_oldest(); !written) return written;
    }
    return {};
  }

  const std::vector<std::pair<std::size_t, Placed>>& placed() const { return placed_; }
  std::uint64_t end() const noexcept { return offset_; }

 private:
  struct Pending {
    std::size_t k;
    std::string key;
    std::optional<std::uint64_t> size;  // the entry's, on its last piece
    std::size_t cost;                   // its in_flight_cost, on the pool
    std::future<Bytes> stored;          // from the pool
    std::optional<Bytes> ready;         // compressed here
  };

  static bool done(const Pending& pending) {
    return pending.ready ||
           pending.stored.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  ZSTD_CCtx* inline_context() {
    if (!inline_) inline_.reset(ZSTD_createCCtx());
    return inline_.get();
  }

  // Room from what the source says is left, so that small entries take little memory.
  tl::expected<Bytes, QetWriteFailure> read_piece(QetEntrySource& source,
                                                  std::optional<std::uint64_t>& left) {
    Bytes piece =
        stock_.take(left ? static_cast<std::size_t>(std::min<std::uint64_t>(*left + 1, kWholeEntry))
                         : kChunk / 16);
    for (;;) {
      if (auto read = fill(source, piece); !read)
        return tl::make_unexpected(std::move(read.error()));
      if (piece.size < piece.capacity || piece.capacity == kWholeEntry) break;
      Bytes larger = stock_.take(std::min(piece.capacity * 4, kWholeEntry));
      std::memcpy(larger.data.get(), piece.data.get(), piece.size);
      larger.size = piece.size;
      piece = std::move(larger);
    }
    if (left) *left -= std::min<std::uint64_t>(*left, piece.size);
    return piece;
  }

  tl::expected<void, QetWriteFailure> write_oldest() {
    Pending oldest = std::move(pending_.front());
    pending_.pop_front();
    in_flight_ -= oldest.cost;
    key_ = oldest.key;
    // A failed task rethrows here.
    Bytes stored = oldest.ready ? std::move(*oldest.ready) : oldest.stored.get();
    if (!entry_start_) entry_start_ = offset_;
    offset_ += stored.size;
    // Data that does not compress grows a little, past the field for the largest entries.
    if (offset_ - *entry_start_ > kMaxEntrySize)
      return compresses_too_large(offset_ - *entry_start_);
    if (auto written = write_all(fd_, stored.view()); !written)
      return output_failure(written.error());
    stock_.give(std::move(stored));
    wrote();
    if (oldest.size) {
      placed_.push_back({oldest.k, Placed{*entry_start_, static_cast<std::uint32_t>(*oldest.size),
                                          static_cast<std::uint32_t>(offset_ - *entry_start_)}});
      entry_start_.reset();
      report(*oldest.size);
    }
    return {};
  }

  tl::expected<void, QetWriteFailure> place(std::size_t k, std::uint64_t size,
                                            std::uint64_t stored) {
    placed_.push_back(
        {k, Placed{offset_, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(stored)}});
    offset_ += stored;
    wrote();
    report(size);
    return {};
  }

  // Hands what was written since the last step to the disk, a step at a time.
  void wrote() noexcept {
    if (!write_back_ || offset_ - written_back_ < kWriteBackStep) return;
    if (!start_write_back(fd_, written_back_, offset_ - written_back_)) write_back_ = false;
    written_back_ = offset_;
  }

  void report(std::uint64_t size) {
    bytes_in_ += size;
    if (progress_) progress_(placed_.size(), bytes_in_);
  }

  Failure compresses_too_large(std::uint64_t stored) const {
    return archive_failure(
        fmt::format("entry {} compresses to {} bytes; an entry stores at most {}", key_, stored,
                    kMaxEntrySize));
  }
  // As a file's size would be refused, before it is read.
  static Failure holds_too_much(const QetEntrySource& source) {
    return tl::make_unexpected(QetWriteFailure{
        source.name(), fmt::format("it holds more than {} bytes; an entry holds at most {}",
                                   kMaxEntrySize, kMaxEntrySize)});
  }
  static Failure read_failure(const QetEntrySource& source, const IoError& error) {
    return tl::make_unexpected(QetWriteFailure{source.name(), error.message()});
  }

  // Reads into `out` until it is full or the source ends.
  tl::expected<void, QetWriteFailure> fill(QetEntrySource& source, Bytes& out) {
    while (out.size < out.capacity) {
      auto n = source.read(std::span<char>(out.data.get() + out.size, out.capacity - out.size));
      if (!n) return read_failure(source, n.error());
      if (*n == 0) break;
      out.size += *n;
    }
    return {};
  }

  // A stored entry: file to file where the kernel can, else through a buffer. `size` is the
  // record's size when it is not the bytes copied.
  tl::expected<void, QetWriteFailure> copy(std::size_t k, QetEntrySource& source,
                                           std::optional<std::uint64_t> size = std::nullopt) {
    std::uint64_t copied = 0;
    if (const NativeFile in = source.regular_file(); in != kNoFile) {
      for (;;) {
        if (stopping()) return stopped();
        const auto n = copy_some(in, fd_, kChunk * 16);
        if (!n) break;  // not between these files: read and write instead
        if (*n == 0) return place(k, size.value_or(copied), copied);
        copied += *n;
        if (copied > kMaxEntrySize) return holds_too_much(source);
      }
    }
    Bytes buffer = Bytes::with_room(kChunk);
    for (;;) {
      if (stopping()) return stopped();
      auto n = source.read(std::span<char>(buffer.data.get(), buffer.capacity));
      if (!n) return read_failure(source, n.error());
      if (*n == 0) return place(k, size.value_or(copied), copied);
      copied += *n;
      if (copied > kMaxEntrySize) return holds_too_much(source);
      if (auto written = write_all(fd_, std::string_view(buffer.data.get(), *n)); !written)
        return output_failure(written.error());
    }
  }

  NativeFile fd_;
  unsigned jobs_;
  const std::function<void(std::size_t, std::uint64_t)>& progress_;
  const std::function<bool()>& stop_;
  std::uint64_t bytes_in_ = 0;
  BufferStock stock_;  // before the pool, whose threads give back to it
  std::optional<CompressionPool> pool_;
  CCtx inline_;
  std::deque<Pending> pending_;
  std::size_t in_flight_ = 0;  // the pending pieces' in_flight_cost, summed
  std::string key_;            // the entry being written, for messages
  std::uint64_t offset_ = kQetHeaderSize;
  std::optional<std::uint64_t> entry_start_;  // where the entry being written began
  std::vector<std::pair<std::size_t, Placed>> placed_;
  bool write_back_;
  std::uint64_t written_back_ = 0;  // bytes before this were handed to the disk
};

}  // namespace

std::string QetWriteFailure::message() const {
  return source ? fmt::format("failed to read {}: {}", *source, cause) : cause;
}

std::unique_ptr<QetEntrySource> source_from_descriptor(FileDescriptor fd, std::string name) {
  return std::make_unique<DescriptorSource>(std::move(fd), std::move(name));
}

std::unique_ptr<QetEntrySource> source_from_bytes(std::string_view bytes) {
  return std::make_unique<BytesSource>(bytes);
}

QetArchiveWriter& QetArchiveWriter::add(std::string_view namespace_label, std::uint32_t file_id,
                                        QetSourceOpener source, QetEntryOptions options) {
  if (too_many_) return *this;
  if (entries_.size() >= kMaxEntries) {
    too_many_ = one_too_many(namespace_label, file_id);
    return *this;
  }
  entries_.push_back(Entry{std::string(namespace_label), file_id, std::move(source), options});
  return *this;
}

QetArchiveWriter& QetArchiveWriter::add_stored(std::string_view namespace_label,
                                               std::uint32_t file_id, QetSourceOpener source,
                                               QetEntryOptions options, std::uint32_t size) {
  add(namespace_label, file_id, std::move(source), options);
  if (!too_many_) entries_.back().stored_size = size;
  return *this;
}

QetArchiveWriter& QetArchiveWriter::add_namespace(std::string_view namespace_label) {
  empty_namespaces_.emplace_back(namespace_label);
  return *this;
}

tl::expected<void, QetWriteFailure> QetArchiveWriter::write_to(NativeFile fd, QetLayout* layout) {
  if (too_many_) return DataWriter::archive_failure(*too_many_);
  // Ordered by the 32-byte form, which is the order the reader's span search relies on.
  std::map<ResourceNamespace::Bytes, std::vector<std::size_t>> groups;
  for (const std::string& label : empty_namespaces_) groups[stored_form(label)];
  for (std::size_t i = 0; i < entries_.size(); ++i)
    groups[stored_form(entries_[i].label)].push_back(i);
  if (groups.size() > kMaxNamespaces) {
    return DataWriter::archive_failure(
        fmt::format("the archive names {} namespaces; its metadata holds at most {}", groups.size(),
                    kMaxNamespaces));
  }
  std::vector<std::size_t> order;  // entry numbers in index order
  order.reserve(entries_.size());
  for (auto& [name, members] : groups) {
    std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      return entries_[a].file_id < entries_[b].file_id;
    });
    order.insert(order.end(), members.begin(), members.end());
  }

  // The header's place, filled once the offsets are known.
  if (auto written = write_all(fd, std::string(kQetHeaderSize, '\0')); !written)
    return DataWriter::output_failure(written.error());
  DataWriter data(fd, jobs_, progress_, stop_, write_back_);
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (data.stopping()) return DataWriter::stopped();
    Entry& entry = entries_[order[k]];
    auto source = entry.source();
    if (!source) return tl::make_unexpected(std::move(source.error()));
    const std::string key = shown_key(entry.label, entry.file_id);
    if (auto added = entry.stored_size ? data.add_as_stored(k, key, **source, *entry.stored_size)
                                       : data.add(k, key, **source, entry.options);
        !added) {
      return added;
    }
  }
  if (auto drained = data.flush(); !drained) return drained;
  std::vector<Placed> placed(order.size());
  for (const auto& [k, place] : data.placed()) placed[k] = place;

  const auto entry_count = static_cast<std::uint32_t>(entries_.size());
  const std::uint32_t metadata_size =
      groups.empty() ? 0
                     : static_cast<std::uint32_t>(kMetadataCountSize +
                                                  kQetNamespaceRecordSize * groups.size());
  const std::uint64_t metadata_offset = data.end();
  const std::uint64_t index_offset = metadata_offset + metadata_size;

  std::string tail;  // metadata and index: about 60 bytes an entry
  tail.reserve(metadata_size + kQetIndexRecordSize * order.size());
  if (metadata_size != 0) {
    append_le(tail, groups.size(), 4);
    std::uint32_t start = 0;
    for (const auto& [name, members] : groups) {
      tail.append(reinterpret_cast<const char*>(name.data()), name.size());
      append_le(tail, start, 4);
      append_le(tail, members.size(), 4);
      start += static_cast<std::uint32_t>(members.size());
    }
  }
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Entry& e = entries_[order[k]];
    const ResourceNamespace::Bytes name = stored_form(e.label);
    tail.append(reinterpret_cast<const char*>(name.data()), name.size());
    append_le(tail, e.file_id, 4);
    append_le(tail, e.options.type_id, 4);
    append_le(tail, placed[k].offset, 8);
    append_le(tail, placed[k].size, 4);
    append_le(tail, placed[k].stored, 4);
    const std::uint8_t flags = (e.options.compress ? kFlagZstd : 0) |
                               (e.options.fallback ? kFlagFallback : 0) |
                               (e.options.ignored_flags & ~kKnownFlags);
    append_le(tail, flags, 1);
    append_le(tail, e.options.storage_id, 1);
    append_le(tail, 0, 2);  // reserved
  }
  if (auto written = write_all(fd, tail); !written)
    return DataWriter::output_failure(written.error());

  std::string header;
  header.append(reinterpret_cast<const char*>(kQetMagic.data()), kQetMagic.size());
  append_le(header, kQetVersion, 4);
  append_le(header, entry_count, 4);
  append_le(header, index_offset, 8);
  append_le(header, metadata_size, 4);
  if (auto written = write_all_at(fd, header, 0); !written)
    return DataWriter::output_failure(written.error());

  if (layout != nullptr) {
    layout->index_offset = index_offset;
    layout->metadata_offset = metadata_offset;
    layout->metadata_size = metadata_size;
    layout->entry_count = entry_count;
    layout->data_offsets.clear();
    layout->stored_sizes.clear();
    for (const Placed& p : placed) {
      layout->data_offsets.push_back(p.offset);
      layout->stored_sizes.push_back(p.stored);
    }
  }
  return {};
}

QetWriter& QetWriter::add(std::string_view namespace_label, std::uint32_t file_id,
                          std::string_view data, QetEntryOptions options) {
  if (too_large_) return *this;
  if (data.size() > kMaxEntrySize) {
    too_large_ = fmt::format("entry {} holds {} bytes; an entry holds at most {}",
                             shown_key(namespace_label, file_id), data.size(), kMaxEntrySize);
    return *this;
  }
  if (entries_.size() >= kMaxEntries) {
    too_large_ = one_too_many(namespace_label, file_id);
    return *this;
  }
  entries_.push_back(Entry{std::string(namespace_label), file_id, std::string(data), options});
  return *this;
}

QetWriter& QetWriter::add_namespace(std::string_view namespace_label) {
  empty_namespaces_.emplace_back(namespace_label);
  return *this;
}

tl::expected<void, DatError> QetWriter::validate() const {
  for (const std::string& label : empty_namespaces_) {
    if (auto ns = ResourceNamespace::create(label); !ns)
      return tl::make_unexpected(std::move(ns.error()));
  }
  for (const Entry& entry : entries_) {
    if (auto ns = ResourceNamespace::create(entry.label); !ns)
      return tl::make_unexpected(std::move(ns.error()));
  }
  return {};
}

QetArchiveWriter QetWriter::streamed() const {
  QetArchiveWriter writer;
  for (const std::string& label : empty_namespaces_) writer.add_namespace(label);
  for (const Entry& entry : entries_) {
    writer.add(
        entry.label, entry.file_id,
        [&entry]() -> tl::expected<std::unique_ptr<QetEntrySource>, QetWriteFailure> {
          return source_from_bytes(entry.data);
        },
        entry.options);
  }
  return writer;
}

DatResult<std::string> QetWriter::build(QetLayout* layout) const {
  const auto failed = [](std::string message) {
    return tl::make_unexpected(DatError::other(std::move(message)));
  };
  if (too_large_) return failed(*too_large_);
  // Written where it can be read back: the same bytes write_file() puts in a file.
  const auto memory = anonymous_file("qet-archive");
  if (!memory) return failed(memory.error().message());
  if (auto written = streamed().write_to(memory->get(), layout); !written)
    return failed(std::move(written.error().cause));
  auto length = file_length(*memory);
  if (!length) return failed(length.error().message());
  std::string out;
  out.resize(static_cast<std::size_t>(*length));
  if (auto read =
          read_exact_at(*memory, std::as_writable_bytes(std::span(out.data(), out.size())), 0);
      !read) {
    return failed(read.error().message());
  }
  return out;
}

tl::expected<void, IoError> QetWriter::write_file(const std::string& path) const {
  if (too_large_) return tl::make_unexpected(IoError::other(*too_large_));
  auto replacement = FileReplacement::open(path);
  if (!replacement) return tl::make_unexpected(std::move(replacement.error()));
  if (replacement->in_place()) {  // a device or a pipe we hold: no header to come back to
    auto built = build();
    if (!built) return tl::make_unexpected(IoError::other(built.error().message()));
    return replacement->write(*built);
  }
  if (auto written = streamed().write_back_early().write_to(replacement->fd()); !written)
    return tl::make_unexpected(IoError::other(std::move(written.error().cause)));
  return replacement->commit();
}

}  // namespace quillmoor::dat
