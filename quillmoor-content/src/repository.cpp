#include "quillmoor_content/repository.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "path_text.h"
#include "quillmoor_content/display.h"
#include "quillmoor_content/log.h"
#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/cores.h"
#include "quillmoor_dat/file_status.h"
#include "quillmoor_dat/folder_listing.h"
#include "quillmoor_dat/io_error.h"
#include "quillmoor_dat/layered_resolver.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/resource_namespace.h"
#include "quillmoor_dat/threads.h"

namespace quillmoor::content {
namespace {

constexpr std::string_view kTarget = "quillmoor_content::repository";

constexpr std::string_view kCatalogReadFailed =
    "failed to load chat pose table for soul emote catalog";

// Below this a table is a few publish steps, so the decode barely overlaps the decompression and a
// thread's start and stop cost about what it saves (a 190 KB table: the same time either way).
constexpr std::size_t kOverlapAtLeast = std::size_t{1} << 20;

using dat::QetReader;
using dat::SourceHandle;
using MountedArchive = ContentRepository::MountedArchive;
using SkippedArchive = ContentRepository::SkippedArchive;

struct MountCandidate {
  std::string path;
  std::size_t name_offset;  // where the file name starts in `path`
  std::string_view name() const { return std::string_view(path).substr(name_offset); }
  std::shared_ptr<const QetReader> reader;
};

// What to do when the process or the system, not a file, ran out of something.
std::string_view exhaustion_advice(const dat::IoError& error) {
  switch (error.os_code().value_or(0)) {
    case EMFILE:
      return "Every mounted archive stays open: raise the limit on open files (ulimit -n) above the number of "
             "archives and run again.";
    case ENFILE:
      return "The system's table of open files is full: close other programs or raise the system's limit and run "
             "again.";
    default:
      return "The system is out of memory: free some and run again.";
  }
}

// The operating system's error behind a failed open when it ran out of descriptors or memory.
const dat::IoError* exhaustion_cause(const dat::DatError& error) {
  const dat::IoError* io = nullptr;
  if (const auto* e = error.get_if<dat::DatError::PathError>()) io = &e->source;
  if (const auto* e = error.get_if<dat::DatError::Io>()) io = &e->error;
  return io != nullptr && io->is_resource_exhaustion() ? io : nullptr;
}

// "Could not open QET archive ...", with what to do when the archive is not to blame.
std::string open_failure_message(std::string_view path, const dat::DatError& error) {
  std::string message =
      fmt::format("Could not open QET archive {}: {}", display_path(path), error.message());
  if (const dat::IoError* cause = exhaustion_cause(error))
    message.append("\n").append(exhaustion_advice(*cause));
  return message;
}

// The failed query on `path`, when the process or the system ran out of something; else nothing.
std::optional<ChainError> exhaustion_error(std::string_view what, std::string_view path,
                                           const dat::IoError& error) {
  if (!error.is_resource_exhaustion()) return std::nullopt;
  return ChainError(fmt::format("{} {}: {}\n{}", what, display_path(path), error.message(),
                                exhaustion_advice(error)));
}

void mount_archive_source(std::string_view path, std::shared_ptr<const QetReader> reader,
                          std::vector<SourceHandle>& sources,
                          std::vector<MountedArchive>& archives) {
  // The joined namespace list is built only for an admitted record: a scan may mount thousands.
  if (log_enabled(LogLevel::Info, kTarget)) {
    log_sink()->log(LogLevel::Info, kTarget,
                    fmt::format("Mounted content source {} with namespaces [{}]",
                                display_path(path), fmt::join(reader->namespaces(), ", ")));
  }
  archives.push_back(MountedArchive{std::string(path), reader});
  sources.push_back(std::move(reader));
}

[[nodiscard]] tl::expected<void, ChainError> mount_qet_source(
    const std::string& path, std::vector<SourceHandle>& sources,
    std::vector<MountedArchive>& archives) {
  auto reader = QetReader::open(path);
  if (!reader) return tl::make_unexpected(ChainError(open_failure_message(path, reader.error())));
  if (reader->namespace_count() == 0) {
    return tl::make_unexpected(
        ChainError(fmt::format("QET archive {} exposes no namespaces.", display_path(path))));
  }
  mount_archive_source(path, std::make_shared<const QetReader>(std::move(*reader)), sources,
                       archives);
  return {};
}

[[nodiscard]] tl::expected<void, ChainError> discover_qet_mounts_in_dir(
    const std::string& dir, std::vector<SourceHandle>& sources,
    std::vector<MountedArchive>& archives, std::vector<SkippedArchive>& skipped) {
  auto listing = dat::FolderListing::open(dir);
  if (!listing) {
    return tl::make_unexpected(
        ChainError(fmt::format("Could not enumerate QET archives under {}: {}", display_path(dir),
                               listing.error().message())));
  }
  std::vector<MountCandidate> candidates;
  for (;;) {
    auto next = listing->next();
    if (!next) {
      const auto& error = next.error();
      if (auto exhausted = exhaustion_error("Could not enumerate QET archives under", dir, error)) {
        return tl::make_unexpected(std::move(*exhausted));
      }
      break;  // any other failure ends the listing like its end
    }
    if (!*next) break;
    const std::string_view name = **next;
    const auto ext = extension(name);
    if (!ext || *ext != "qet") continue;
    std::string path = join_path(dir, name);
    auto reader = QetReader::open(path);
    if (!reader) {
      // Running out of descriptors or memory is no defect of this archive: skipping it would let a
      // lower archive answer in its place without a word.
      if (exhaustion_cause(reader.error()) != nullptr) {
        return tl::make_unexpected(ChainError(open_failure_message(path, reader.error())));
      }
      std::string warning = open_failure_message(path, reader.error());
      if (log_enabled(LogLevel::Warn, kTarget)) log_sink()->log(LogLevel::Warn, kTarget, warning);
      skipped.push_back(SkippedArchive{std::move(path), std::move(warning)});
      continue;
    }
    if (reader->namespace_count() == 0) {
      std::string warning = fmt::format("Skipping QET archive {} because it exposes no namespaces",
                                        display_path(path));
      if (log_enabled(LogLevel::Warn, kTarget)) log_sink()->log(LogLevel::Warn, kTarget, warning);
      skipped.push_back(SkippedArchive{std::move(path), std::move(warning)});
      continue;  // the reader, and its file, go here
    }
    const std::size_t name_offset = path.size() - name.size();
    candidates.push_back(MountCandidate{std::move(path), name_offset,
                                        std::make_shared<const QetReader>(std::move(*reader))});
  }
  listing->close();

  // Most namespaces first; equal counts by file name bytes (all share the directory).
  std::stable_sort(
      candidates.begin(), candidates.end(), [](const MountCandidate& a, const MountCandidate& b) {
        const std::size_t na = a.reader->namespace_count(), nb = b.reader->namespace_count();
        if (na != nb) return na > nb;
        return a.name() < b.name();
      });
  sources.reserve(sources.size() + candidates.size());
  archives.reserve(archives.size() + candidates.size());
  for (MountCandidate& c : candidates)
    mount_archive_source(c.path, std::move(c.reader), sources, archives);
  return {};
}

}  // namespace

tl::expected<PathKind, ChainError> path_kind(const std::string& path) {
  const auto status = dat::file_status(path);
  if (status) return status->kind == dat::FileKind::Folder ? PathKind::Directory : PathKind::Other;
  if (auto exhausted = exhaustion_error("Could not examine", path, status.error())) {
    return tl::make_unexpected(std::move(*exhausted));
  }
  return PathKind::Other;
}

tl::expected<ContentRepository, ChainError> ContentRepository::from_qet_dir(std::string_view path) {
  const std::string dir(path);
  auto kind = path_kind(dir);
  if (!kind) return tl::make_unexpected(std::move(kind.error()));
  if (*kind != PathKind::Directory) {
    return tl::make_unexpected(ChainError(
        fmt::format("Expected an QET directory but {} is not a directory.", display_path(dir))));
  }
  std::vector<SourceHandle> sources;
  std::vector<MountedArchive> archives;
  std::vector<SkippedArchive> skipped;
  if (auto scanned = discover_qet_mounts_in_dir(dir, sources, archives, skipped); !scanned) {
    return tl::make_unexpected(std::move(scanned.error()));
  }
  return ContentRepository(std::move(sources), display_path(dir), std::move(archives),
                           std::move(skipped));
}

tl::expected<ContentRepository, ChainError> ContentRepository::from_qet_path(
    std::string_view path) {
  std::string archive;
  if (has_qet_extension(path)) {
    archive = std::string(path);
  } else {
    archive = with_qet_extension(path);
    if (auto status = dat::file_status(archive); !status) {
      if (auto exhausted =
              exhaustion_error("Could not resolve an QET archive from", path, status.error())) {
        return tl::make_unexpected(std::move(*exhausted));
      }
      // The file system's reason is dropped: the message names what the user typed.
      return tl::make_unexpected(
          ChainError(fmt::format("Could not resolve an QET archive from {}.", display_path(path))));
    }
  }
  std::vector<SourceHandle> sources;
  std::vector<MountedArchive> archives;
  if (auto mounted = mount_qet_source(archive, sources, archives); !mounted) {
    return tl::make_unexpected(std::move(mounted.error()));
  }
  return ContentRepository(std::move(sources), display_path(archive), std::move(archives), {});
}

std::optional<std::string> qet_archive_path(std::string_view path) {
  if (has_qet_extension(path)) return std::string(path);
  std::string candidate = with_qet_extension(path);
  if (!dat::file_status(candidate)) return std::nullopt;
  return candidate;
}

tl::expected<ContentRepository, ChainError> ContentRepository::open(std::string_view path) {
  const std::string raw(path);
  const std::string shown = display_path(raw);
  auto kind = path_kind(raw);
  if (!kind) {
    return tl::make_unexpected(
        std::move(kind.error()).context(fmt::format("failed to open QET path {}", shown)));
  }
  if (*kind == PathKind::Directory) {
    auto repository = from_qet_dir(raw);
    if (!repository) {
      return tl::make_unexpected(
          std::move(repository.error())
              .context(fmt::format("failed to open QET directory {}", shown)));
    }
    return repository;
  }
  auto repository = from_qet_path(raw);
  if (!repository) {
    return tl::make_unexpected(
        std::move(repository.error()).context(fmt::format("failed to open QET path {}", shown)));
  }
  return repository;
}

ChainError missing_asset_error(const dat::ResourceKey& key, std::string_view description,
                               const std::optional<std::string>& origin) {
  const std::string named = description.empty() ? "" : fmt::format(" ({})", description);
  if (origin) {
    return ChainError(fmt::format("Missing asset {}{} while reading client data from {}.",
                                  dat::key_text(key.namespace_label, key.file_id), named, *origin));
  }
  return ChainError(fmt::format("Missing asset {}{} in the mounted resource namespaces.",
                                dat::key_text(key.namespace_label, key.file_id), named));
}

tl::expected<dat::ByteBuffer, AssetReadError> read_asset(std::vector<dat::SourceHandle> sources,
                                                         const dat::ResourceKey& key,
                                                         std::string_view description,
                                                         const std::optional<std::string>& origin) {
  const dat::LayeredResourceResolver resolver(std::move(sources));
  if (!resolver.get_metadata_by_key(key)) {
    return tl::make_unexpected(AssetReadError{AssetReadError::Kind::Missing,
                                              missing_asset_error(key, description, origin)});
  }
  auto file = resolver.get_file_by_key(key);
  if (!file) {
    return tl::make_unexpected(
        AssetReadError{AssetReadError::Kind::Unreadable, ChainError::from(file.error())});
  }
  return std::move(*file);
}

tl::expected<dat::ByteBuffer, AssetReadError> ContentRepository::read_asset(
    const dat::ResourceKey& key, std::string_view description) const {
  return content::read_asset(sources_, key, description, origin_);
}

namespace {

// Whether decoding while decompressing pays: a second core to run on, and a table large enough.
bool overlap_pays(std::size_t size) {
  return size >= kOverlapAtLeast && dat::available_cores() >= 2;
}

// Whether to read the table overlapped; the error when no source holds it.
tl::expected<bool, ChainError> overlaps(const dat::LayeredResourceResolver& resolver,
                                        ContentRepository::Overlap how,
                                        const std::optional<std::string>& origin) {
  const auto metadata = resolver.get_metadata_by_key(kChatPoseTableKey);
  if (!metadata) {
    return tl::make_unexpected(
        missing_asset_error(kChatPoseTableKey, kChatPoseTableDescription, origin)
            .context(std::string(kCatalogReadFailed)));
  }
  using Overlap = ContentRepository::Overlap;
  return how == Overlap::Always || (how == Overlap::Auto && overlap_pays(metadata->size));
}

// The error of a table that did not decode, as the catalog's read reports it.
ChainError table_error(dat::BinReadError error) {
  // No memory for the decoded texts says nothing about the table's bytes.
  const auto* io = std::get_if<dat::IoError>(&error.kind());
  if (io != nullptr && io->is_resource_exhaustion() && error.frames().empty())
    return ChainError(io->message()).context(std::string(kCatalogReadFailed));
  return ChainError::from(error)
      .context(fmt::format("failed to parse {}", kChatPoseTableDescription))
      .context(std::string(kCatalogReadFailed));
}

template <typename T>
tl::expected<T, ChainError> decoded(dat::BinResult<T> result) {
  if (!result) return tl::make_unexpected(table_error(std::move(result.error())));
  return std::move(*result);
}

// The table read by a second thread while `walk(bytes, progress)` reads it here as it arrives;
// `again(bytes)` reads the complete bytes when the fill had to be done again after the walk
// stopped. A failed read is the error, whatever the walk made of its bytes. Nothing when no thread
// could start.
//
// `fill_threads`: how many threads may decompress a table stored as several frames. A second
// one pays only where the walk is light: beside a decode it takes the core the decode needs.
template <typename Walk, typename Again>
auto read_overlapped(const dat::LayeredResourceResolver& resolver, unsigned fill_threads,
                     Walk&& walk, Again&& again)
    -> std::optional<
        tl::expected<typename decltype(walk(std::declval<dat::ByteBuffer&>(),
                                            std::declval<dat::FillProgress&>()))::value_type,
                     ChainError>> {
  dat::ByteBuffer bytes;
  dat::FillProgress progress(fill_threads);
  dat::DatResult<void> read;
  // Off this CPU, where the walk is about to run: the two wake each other.
  dat::HelperThread filler;  // joined on every way out, an exception's too
  const bool started = filler.start(
      [&](std::stop_token) {
        try {
          read = resolver.fill_file_by_key(kChatPoseTableKey, bytes, progress);
          progress.end(read.has_value());
        } catch (...) {
          progress.end(false);  // else the walk waits for bytes that never come
          throw;
        }
      },
      dat::HelperThread::Place::OffThisCpu);
  if (!started) return std::nullopt;
  auto result = walk(bytes, progress);
  filler.join();  // out of memory in the fill is thrown here
  if (!read) {
    return tl::make_unexpected(
        ChainError::from(read.error()).context(std::string(kCatalogReadFailed)));
  }
  if (progress.abandoned()) result = again(bytes);
  return decoded(std::move(result));
}

// The table's complete bytes, read on this thread.
tl::expected<dat::ByteBuffer, ChainError> read_table(const dat::LayeredResourceResolver& resolver) {
  auto bytes = resolver.get_file_by_key(kChatPoseTableKey);
  if (!bytes) {
    return tl::make_unexpected(
        ChainError::from(bytes.error()).context(std::string(kCatalogReadFailed)));
  }
  return std::move(*bytes);
}

}  // namespace

tl::expected<SoulEmoteCatalog, ChainError> ContentRepository::read_soul_emote_catalog(
    CatalogRead how) const {
  const dat::LayeredResourceResolver resolver(sources_);
  auto overlap = overlaps(resolver, how.overlap, origin_);
  if (!overlap) return tl::make_unexpected(std::move(overlap.error()));
  // A listing's sort needs only the tokens, which come first: it runs while the emotes arrive, and
  // its order lies in the table's memory before theirs.
  SoulEmoteCatalog::EarlyOrder order;
  std::function<void(dat::ChatPoseTokens&)> sort_early;
  if (how.listed_rows > 0) {
    sort_early = [&order, rows = how.listed_rows](dat::ChatPoseTokens& tokens) {
      order = SoulEmoteCatalog::sort_tokens(tokens, rows);
    };
  }
  if (*overlap) {
    auto table = read_overlapped(
        resolver, 1,
        [&](dat::ByteBuffer& bytes, dat::FillProgress& progress) {
          dat::ChatPoseTableOptions options = SoulEmoteCatalog::kTableOptions;
          options.lean_texts = true;
          return dat::decode_chat_pose_table(bytes, progress, options, sort_early);
        },
        [&](dat::ByteBuffer& bytes) {
          order = {};
          return dat::decode_chat_pose_table(std::move(bytes), SoulEmoteCatalog::kTableOptions,
                                             sort_early);
        });
    if (table) {
      if (!*table) return tl::make_unexpected(std::move(table->error()));
      return SoulEmoteCatalog::from_table(std::move(**table), order);
    }
  }
  auto bytes = read_table(resolver);
  if (!bytes) return tl::make_unexpected(std::move(bytes.error()));
  // The table keeps the bytes as the owner of its texts; the catalog takes that owner over, so no
  // text is copied a second time.
  auto table = decoded(
      dat::decode_chat_pose_table(std::move(*bytes), SoulEmoteCatalog::kTableOptions, sort_early));
  if (!table) return tl::make_unexpected(std::move(table.error()));
  return SoulEmoteCatalog::from_table(std::move(*table), order);
}

tl::expected<std::optional<dat::ChatPoseLookup>, ChainError> ContentRepository::look_up_soul_emote(
    std::string_view token, Overlap how) const {
  const dat::LayeredResourceResolver resolver(sources_);
  auto overlap = overlaps(resolver, how, origin_);
  if (!overlap) return tl::make_unexpected(std::move(overlap.error()));
  const auto look_up = [token](dat::ByteBuffer& bytes) {
    return dat::look_up_chat_pose_token(bytes.span(), token);
  };
  if (*overlap) {
    // The walk costs little beside the decompression, which may then take both cores.
    auto found = read_overlapped(
        resolver, 2,
        [token](dat::ByteBuffer&, dat::FillProgress& progress) {
          return dat::look_up_chat_pose_token(progress, token);
        },
        look_up);
    if (found) return std::move(*found);
  }
  auto bytes = read_table(resolver);
  if (!bytes) return tl::make_unexpected(std::move(bytes.error()));
  return decoded(look_up(*bytes));
}

}  // namespace quillmoor::content
