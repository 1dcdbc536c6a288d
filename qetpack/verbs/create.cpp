#include "verbs/create.h"

#include <fcntl.h>
#include <sys/mman.h>  // memfd_create
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "formats/manifest.h"
#include "quillmoor_content/display.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_dat/replace_file.h"

namespace qetpack {
namespace {

using quillmoor::content::ChainError;
using quillmoor::content::display_path;
using quillmoor::dat::FileDescriptor;
using quillmoor::dat::FileReplacement;
using quillmoor::dat::IoError;
using quillmoor::dat::QetArchiveWriter;
using quillmoor::dat::QetWriteFailure;
using quillmoor::dat::QetWriter;

constexpr std::string_view kEntryLimit = "an entry holds at most";

// The folder a relative path in a manifest is taken from; standard input's is the working folder.
std::string folder_of(const std::string& path) {
  if (path == "-") return ".";
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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

}  // namespace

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
    if (auto written = writer.write_to(replacement->fd()); !written) return failed(written.error());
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

}  // namespace qetpack
