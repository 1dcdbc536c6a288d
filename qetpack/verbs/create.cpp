#include "verbs/create.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "formats/manifest.h"
#include "quillmoor_content/display.h"
#include "quillmoor_dat/input_folder.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_dat/replace_file.h"
#include "quillmoor_dat/resource_namespace.h"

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
  return quillmoor::dat::temporary_file("qetpack-archive");
}

// All of `spool` to `fd`, or to standard output when `fd` is kNoFile.
tl::expected<void, IoError> copy_out(const FileDescriptor& spool, quillmoor::dat::NativeFile fd,
                                     Stdout& out) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  for (std::uint64_t at = 0;;) {
    const auto n = quillmoor::dat::read_at(
        spool.get(), std::as_writable_bytes(std::span(buffer.get(), kChunk)), at);
    if (!n) return tl::make_unexpected(std::move(n.error()));
    if (*n == 0) return {};
    at += *n;
    const std::string_view chunk(buffer.get(), *n);
    if (fd == quillmoor::dat::kNoFile) {
      out.write(chunk);
      if (out.failed()) return {};  // reported as standard output's failure
    } else if (auto written = quillmoor::dat::write_all(fd, chunk); !written) {
      return written;
    }
  }
}

}  // namespace

tl::expected<std::vector<StoredInput>, Failure> add_entries(const CreateCommand& create,
                                                            QetArchiveWriter& writer,
                                                            Inputs& inputs) {
  std::vector<StoredInput> stored;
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
    const auto status = quillmoor::dat::file_status(opened->get());
    if (!status) return fail(fmt::format("failed to read {}", name), status.error().message());
    const bool regular = status->kind == quillmoor::dat::FileKind::Regular;
    std::optional<FileIdentity> identity;
    // A FIFO or a device is read from this descriptor when its turn comes: opened a second time, a
    // FIFO would wait for a writer that already wrote to the first reader, or died of its close.
    std::shared_ptr<FileDescriptor> stream;
    if (!regular) stream = std::make_shared<FileDescriptor>(std::move(*opened));
    if (regular) {
      identity = status->identity;
      if (status->size > QetWriter::kMaxEntrySize) {
        return fail(fmt::format("failed to read {}", name),
                    fmt::format("it holds {} bytes; {} {}", status->size, kEntryLimit,
                                QetWriter::kMaxEntrySize));
      }
    }
    inputs.emplace_back(path, identity);
    stored.push_back({label, id, name});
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
      auto fd = path == "-"
                    ? quillmoor::dat::duplicate(quillmoor::dat::standard_input())
                    : quillmoor::dat::open_for_reading(path, quillmoor::dat::Blocking::Wait);
      if (!fd) return tl::make_unexpected(fd.error().message());
      return std::move(*fd);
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
    auto opened_folder = quillmoor::dat::open_input_folder(folder_path);
    if (!opened_folder) {
      return fail(fmt::format("failed to read {}", display_path(folder_path)),
                  opened_folder.error().message());
    }
    auto folder = std::make_shared<FileDescriptor>(std::move(*opened_folder));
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
  return stored;
}

Outcome run_create(const CreateCommand& create, Stdout& out) {
  if (create.output == "-") {
    if (auto refused = refuse_a_terminal(create.output_by_option, "an archive", "it"); !refused)
      return tl::make_unexpected(std::move(refused.error()));
  }
  QetArchiveWriter writer(create.jobs != 0 ? create.jobs : available_cores());
  Inputs inputs;
  auto stored = add_entries(create, writer, inputs);
  if (!stored) return tl::make_unexpected(std::move(stored.error()));
  std::string listing;  // -v: told once the archive is whole, so that it never names a lost entry
  for (const StoredInput& entry : *stored) {
    if (create.verbosity == Verbosity::Verbose)
      listing += fmt::format("{}={}\n", shown_name(entry.key()), entry.name);
  }

  if (auto refused = refuse_overwriting_an_input(create.output, inputs, "input"); !refused) {
    return tl::make_unexpected(std::move(refused.error()));
  }
  // Entries and bytes packed, on a terminal, for runs of more than about a second.
  Progress progress(
      create.verbosity == Verbosity::Normal && is_terminal(quillmoor::dat::standard_error()),
      std::chrono::seconds(1));
  const auto list_entries = [&] {
    if (!listing.empty())
      (void)quillmoor::dat::write_all(quillmoor::dat::standard_error(), listing);
  };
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
    list_entries();
    return kExitSuccess;
  }
  auto spool = spool_file();
  if (!spool) return io_failed(spool.error());
  if (auto written = writer.write_to(spool->get()); !written) return failed(written.error());
  if (auto copied =
          copy_out(*spool, replacement ? replacement->fd() : quillmoor::dat::kNoFile, out);
      !copied)
    return io_failed(copied.error());
  list_entries();
  return kExitSuccess;
}

}  // namespace qetpack
