#include "quillmoor_content/repository.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "path_text.h"
#include "quillmoor_content/display.h"
#include "quillmoor_content/log.h"
#include "quillmoor_dat/io_error.h"
#include "quillmoor_dat/qet_reader.h"

namespace quillmoor::content {
namespace {

constexpr std::string_view kTarget = "quillmoor_content::repository";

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

void mount_archive_source(std::string_view path, std::shared_ptr<const QetReader> reader,
                          std::vector<SourceHandle>& sources, std::vector<MountedArchive>& archives) {
  // The joined namespace list is built only for an admitted record: a scan may mount thousands.
  if (log_enabled(LogLevel::Info, kTarget)) {
    log_sink()->log(LogLevel::Info, kTarget,
                    fmt::format("Mounted content source {} with namespaces [{}]", display_path(path),
                                fmt::join(reader->namespaces(), ", ")));
  }
  archives.push_back(MountedArchive{std::string(path), reader});
  sources.push_back(std::move(reader));
}

[[nodiscard]] tl::expected<void, ChainError> mount_qet_source(const std::string& path,
                                                              std::vector<SourceHandle>& sources,
                                                              std::vector<MountedArchive>& archives) {
  auto reader = QetReader::open(path);
  if (!reader) {
    return tl::make_unexpected(
        ChainError(fmt::format("Could not open QET archive {}: {}", display_path(path), reader.error().message())));
  }
  if (reader->namespace_count() == 0) {
    return tl::make_unexpected(ChainError(fmt::format("QET archive {} exposes no namespaces.", display_path(path))));
  }
  mount_archive_source(path, std::make_shared<const QetReader>(std::move(*reader)), sources, archives);
  return {};
}

[[nodiscard]] tl::expected<void, ChainError> discover_qet_mounts_in_dir(const std::string& dir,
                                                                        std::vector<SourceHandle>& sources,
                                                                        std::vector<MountedArchive>& archives,
                                                                        std::vector<SkippedArchive>& skipped) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) {
    return tl::make_unexpected(ChainError(fmt::format("Could not enumerate QET archives under {}: {}",
                                                      display_path(dir), dat::IoError::from_errno(errno).message())));
  }
  std::vector<MountCandidate> candidates;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto ext = extension(name);
    if (!ext || *ext != "qet") continue;
    std::string path = join_path(dir, name);
    auto reader = QetReader::open(path);
    if (!reader) {
      std::string warning = fmt::format("Could not open QET archive {}: {}", display_path(path), reader.error().message());
      if (log_enabled(LogLevel::Warn, kTarget)) log_sink()->log(LogLevel::Warn, kTarget, warning);
      skipped.push_back(SkippedArchive{std::move(path), std::move(warning)});
      continue;
    }
    if (reader->namespace_count() == 0) {
      std::string warning = fmt::format("Skipping QET archive {} because it exposes no namespaces", display_path(path));
      if (log_enabled(LogLevel::Warn, kTarget)) log_sink()->log(LogLevel::Warn, kTarget, warning);
      skipped.push_back(SkippedArchive{std::move(path), std::move(warning)});
      continue;  // the reader, and its file, go here
    }
    const std::size_t name_offset = path.size() - name.size();
    candidates.push_back(
        MountCandidate{std::move(path), name_offset, std::make_shared<const QetReader>(std::move(*reader))});
  }
  listing.reset();

  // Most namespaces first; equal counts by file name bytes (all share the directory).
  std::stable_sort(candidates.begin(), candidates.end(), [](const MountCandidate& a, const MountCandidate& b) {
    const std::size_t na = a.reader->namespace_count(), nb = b.reader->namespace_count();
    if (na != nb) return na > nb;
    return a.name() < b.name();
  });
  sources.reserve(sources.size() + candidates.size());
  archives.reserve(archives.size() + candidates.size());
  for (MountCandidate& c : candidates) mount_archive_source(c.path, std::move(c.reader), sources, archives);
  return {};
}

}  // namespace

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

tl::expected<ContentRepository, ChainError> ContentRepository::from_qet_dir(std::string_view path) {
  const std::string dir(path);
  if (!is_directory(dir)) {
    return tl::make_unexpected(
        ChainError(fmt::format("Expected an QET directory but {} is not a directory.", display_path(dir))));
  }
  std::vector<SourceHandle> sources;
  std::vector<MountedArchive> archives;
  std::vector<SkippedArchive> skipped;
  if (auto scanned = discover_qet_mounts_in_dir(dir, sources, archives, skipped); !scanned) {
    return tl::make_unexpected(std::move(scanned.error()));
  }
  return ContentRepository(std::move(sources), display_path(dir), std::move(archives), std::move(skipped));
}

tl::expected<ContentRepository, ChainError> ContentRepository::from_qet_path(std::string_view path) {
  std::string archive;
  if (has_qet_extension(path)) {
    archive = std::string(path);
  } else {
    archive = with_qet_extension(path);
    struct stat st;
    if (::stat(archive.c_str(), &st) != 0) {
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
  struct stat st;
  if (::stat(candidate.c_str(), &st) != 0) return std::nullopt;
  return candidate;
}

ChainError missing_asset_error(const dat::ResourceKey& key, std::string_view description,
                               const std::optional<std::string>& origin) {
  if (origin) {
    return ChainError(fmt::format("Missing asset {}:0x{:08X} ({}) while reading client data from {}.",
                                  key.namespace_label, key.file_id, description, *origin));
  }
  return ChainError(fmt::format("Missing asset {}:0x{:08X} ({}) in the mounted resource namespaces.",
                                key.namespace_label, key.file_id, description));
}

}  // namespace quillmoor::content
