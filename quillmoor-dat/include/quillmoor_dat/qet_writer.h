// Writes valid QET archives: streamed to a file from sources opened one at a time, compressed on
// several threads (the packing tool), or built in memory (tests, benchmarks, sample content).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quillmoor_dat/dat_error.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

struct QetEntryOptions {
  bool compress = false;  // store as a Zstandard frame
  int level = 3;          // compression level when compress is set
  bool fallback = false;  // loses to a regular entry of another source
  std::uint32_t type_id = 0;
  std::uint8_t storage_id = 0;
  std::uint8_t ignored_flags = 0;  // flag bits readers ignore, stored as given (a faithful copy)
};

// Where an archive's parts were put, so tests can patch single fields of a valid archive.
struct QetLayout {
  std::uint64_t index_offset = 0;
  std::uint64_t metadata_offset = 0;
  std::uint32_t metadata_size = 0;
  std::uint32_t entry_count = 0;
  // For record i of the written index (sorted order): where its stored bytes lie.
  std::vector<std::uint64_t> data_offsets;
  std::vector<std::uint32_t> stored_sizes;
};

// Where an entry's bytes come from. Asked for them once, when the entry's turn comes.
class QetEntrySource {
 public:
  virtual ~QetEntrySource() = default;
  // How a failure to read names it ("e.bin", "standard input").
  virtual std::string name() const = 0;
  // Up to out.size() bytes; 0 at the end.
  [[nodiscard]] virtual tl::expected<std::size_t, IoError> read(std::span<char> out) = 0;
  // A regular file whose bytes from its current position to its end are the entry, or kNoFile: a
  // stored entry is then copied file to file, without passing through memory.
  virtual NativeFile regular_file() const noexcept { return kNoFile; }
  // What the source expects to hold, when it knows: room is made for that much.
  virtual std::optional<std::uint64_t> size_hint() const noexcept { return std::nullopt; }
};

// The bytes of `fd` from its current position to its end.
std::unique_ptr<QetEntrySource> source_from_descriptor(FileDescriptor fd, std::string name);
// Bytes that outlive the write.
std::unique_ptr<QetEntrySource> source_from_bytes(std::string_view bytes);

// Why writing an archive stopped.
struct QetWriteFailure {
  std::optional<std::string> source;  // the name of the source that could not be read; nothing:
                                      // the archive (its file, or a value beyond its field)
  std::string cause;
  // "failed to read {source}: {cause}", or the cause alone.
  std::string message() const;
};

// An entry's source, opened when its turn comes, so that an archive of many thousand files holds
// one of them open at a time. A failure names the source.
using QetSourceOpener =
    std::function<tl::expected<std::unique_ptr<QetEntrySource>, QetWriteFailure>()>;

// Layout written: header, stored entry bytes, namespace metadata, entry index, as QetWriter
// describes below. Memory is about 100 bytes per entry plus the pieces being compressed: an entry
// is compressed in pieces of at most 4 MiB, each a Zstandard frame of its own, on a pool of `jobs`
// threads with at most three times as many pieces in flight, fewer where the pieces and their
// compression contexts would take more than 80 MiB (one piece at a time at level 19 and above,
// whose context alone takes 50 to 70 MB). Pieces are written in index order, so the
// archive does not depend on the threads. Entries of the same inputs and options decompress to the
// same bytes as QetWriter::build() gives; one of at most 4 MiB is the same frame, and an archive
// without compressed entries is the same to the byte.
class QetArchiveWriter {
 public:
  explicit QetArchiveWriter(unsigned jobs = 1) : jobs_(jobs == 0 ? 1 : jobs) {}

  QetArchiveWriter& add(std::string_view namespace_label, std::uint32_t file_id,
                        QetSourceOpener source, QetEntryOptions options = {});
  // An entry of another archive, its stored bytes copied as the source gives them, never
  // compressed again: `options` say what they are (compress: Zstandard frames; the level is not
  // used), `size` is what they decompress to, and the stored size is what the source holds.
  QetArchiveWriter& add_stored(std::string_view namespace_label, std::uint32_t file_id,
                               QetSourceOpener source, QetEntryOptions options, std::uint32_t size);
  QetArchiveWriter& add_namespace(std::string_view namespace_label);
  std::size_t entry_count() const noexcept { return entries_.size(); }
  // Called on the writing thread after each entry is written, with the entries and their bytes
  // (before compression) written so far.
  QetArchiveWriter& on_progress(std::function<void(std::size_t, std::uint64_t)> report) {
    progress_ = std::move(report);
    return *this;
  }
  // Asked on the writing thread before each entry and each piece or chunk of one is read: true
  // stops the write, which fails with kStopped as its cause. Compression already under way is
  // finished, nothing more is started.
  QetArchiveWriter& stop_when(std::function<bool()> stop) {
    stop_ = std::move(stop);
    return *this;
  }
  static constexpr std::string_view kStopped = "the write was stopped";
  // For a file that is synced once it is whole: its bytes are handed to the disk as they are
  // written, so that the sync has little left to wait for. Not for a file read back and dropped.
  QetArchiveWriter& write_back_early(bool on = true) {
    write_back_ = on;
    return *this;
  }

  // Writes the archive to `fd`, a new empty file open for writing at position 0 that can be
  // written at positions (the header goes last, when its offsets are known).
  [[nodiscard]] tl::expected<void, QetWriteFailure> write_to(NativeFile fd,
                                                             QetLayout* layout = nullptr);

 private:
  struct Entry {
    std::string label;
    std::uint32_t file_id;
    QetSourceOpener source;
    QetEntryOptions options;
    // add_stored's size after decompression: the bytes go as they are.
    std::optional<std::uint32_t> stored_size = std::nullopt;
  };
  unsigned jobs_;
  std::vector<Entry> entries_;
  std::vector<std::string> empty_namespaces_;
  std::optional<std::string> too_many_;  // the entry add() found beyond the index's count
  std::function<void(std::size_t, std::uint64_t)> progress_;
  std::function<bool()> stop_;
  bool write_back_ = false;
};

// Layout written: header, stored entry bytes, namespace metadata, entry index. Namespaces sorted by
// their 32-byte form; entries of each namespace sorted by file id (stable for equal ids, so
// duplicates keep the order they were added in).
// Labels are written as given (cut to 32 bytes) and not judged here: callers that take labels from
// users run validate() first; tests rely on this to store labels a reader must reject.
// A value that does not fit its field (an entry of 4 GiB or more, too many entries) is never
// wrapped: add() keeps the first such fault, without copying the data, and build() returns it.
class QetWriter {
 public:
  // The largest size, stored or decompressed, that an entry's 32-bit fields hold.
  static constexpr std::uint64_t kMaxEntrySize = std::numeric_limits<std::uint32_t>::max();

  QetWriter& add(std::string_view namespace_label, std::uint32_t file_id, std::string_view data,
                 QetEntryOptions options = {});
  // A namespace with no entries (an empty run).
  QetWriter& add_namespace(std::string_view namespace_label);

  // The first label that ResourceNamespace::create rejects, as its InvalidNamespace error.
  [[nodiscard]] tl::expected<void, DatError> validate() const;

  // The archive's bytes, or DatError::Other naming the first value that does not fit its field.
  [[nodiscard]] DatResult<std::string> build(QetLayout* layout = nullptr) const;
  // Writes the archive to `path` (raw bytes) through a FileReplacement, so a failure leaves any
  // file there as it was. A value that does not fit is an IoError of kind Other with its text.
  [[nodiscard]] tl::expected<void, IoError> write_file(const std::string& path) const;

 private:
  struct Entry {
    std::string label;
    std::uint32_t file_id;
    std::string data;  // as given; compressed while written
    QetEntryOptions options;
  };
  // The streaming writer over these entries, one thread.
  QetArchiveWriter streamed() const;
  std::vector<Entry> entries_;
  std::vector<std::string> empty_namespaces_;
  std::optional<std::string> too_large_;  // the first value add() found beyond its field
};

}  // namespace quillmoor::dat
