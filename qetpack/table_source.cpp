/*
 * Turns a source name into the raw bytes of one chat pose table. what_source_is settles the kind
 * of source and table_bytes switches on it, with table_source chaining the two. Archives, folders
 * and unresolved names become content sources that resolve_table looks the table's key up in,
 * while bytes without the QET magic on a stream, and files taken for tables, are copied by
 * copy_of_table as they are. The table is not decoded on any of these paths. The caller's identity
 * is an out parameter, written before the reading starts.
 */
#include "table_source.h"

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillmoor_content/display.h"
#include "quillmoor_content/repository.h"
#include "quillmoor_dat/qet_reader.h"

namespace qetpack {
namespace {

using quillmoor::content::ChainError;
using quillmoor::content::ContentRepository;
using quillmoor::dat::ByteBuffer;
using quillmoor::dat::QetReader;

constexpr const quillmoor::dat::ResourceKey& kTableKey = quillmoor::content::kChatPoseTableKey;
constexpr std::string_view kTableDescription = quillmoor::content::kChatPoseTableDescription;

// The table the sources give for its key: the first regular entry, else the first fallback one.
tl::expected<ByteBuffer, Failure> resolve_table(std::vector<quillmoor::dat::SourceHandle> sources,
                                                const std::optional<std::string>& origin) {
  auto bytes =
      quillmoor::content::read_asset(std::move(sources), kTableKey, kTableDescription, origin);
  if (!bytes) {
    // Only the inner error is moved out, so kind can still be read below. A missing table keeps
    // its own message, while a failed read gets the context line.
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

tl::expected<ByteBuffer, Failure> copy_of_table(std::string_view bytes) {
  auto copied = ByteBuffer::copy_of(std::as_bytes(std::span(bytes.data(), bytes.size())));
  if (!copied) return fail("failed to read the chat pose table", copied.error().message());
  return std::move(*copied);
}

}  // namespace

Source what_source_is(const std::string& source) {
  if (source == "-") return {SourceKind::kStandardInput, std::nullopt};
  const auto status = quillmoor::dat::file_status(source);
  // A path that cannot be examined goes to the content layer, which says why.
  if (!status) return {SourceKind::kUnnamed, std::nullopt};
  if (status->kind == quillmoor::dat::FileKind::Folder) return {SourceKind::kFolder, std::nullopt};
  const FileIdentity identity = status->identity;
  // Settled before starts_with_magic looks at the content, since bytes taken from a FIFO cannot be
  // read a second time.
  if (status->kind != quillmoor::dat::FileKind::Regular) return {SourceKind::kStream, identity};
  // Either test is enough: a damaged x.qet without its magic is still opened as an archive, so its
  // error speaks of an archive and not of a table.
  if (quillmoor::content::has_qet_extension(source) || starts_with_magic(source))
    return {SourceKind::kArchive, identity};
  return {SourceKind::kTable, identity};
}

tl::expected<ByteBuffer, Failure> table_bytes(const std::string& source, const Source& what,
                                              std::optional<FileIdentity>& identity) {
  // Set even when the read below fails, and cleared for sources without one, so that no value of
  // an earlier call stays behind.
  identity = what.identity;
  switch (what.kind) {
    case SourceKind::kStandardInput:
    case SourceKind::kStream: {
      auto input = read_input(source, kNoLimit, "");
      if (!input) return tl::make_unexpected(std::move(input.error()));
      // A stream has no telling name or kind, so its bytes alone decide between table and archive.
      if (!quillmoor::dat::has_qet_magic(input->bytes)) return copy_of_table(input->bytes);
      const std::string name = what.kind == SourceKind::kStream
                                   ? quillmoor::content::display_path(source)
                                   : std::string("standard input");
      auto reader = archive_from_bytes(input->bytes, name);
      if (!reader) return tl::make_unexpected(std::move(reader.error()));
      return table_in_archive(std::move(*reader), name);
    }
    case SourceKind::kFolder:
    case SourceKind::kUnnamed: {
      auto repository = ContentRepository::open(source);
      if (!repository) return fail(std::move(repository.error()));
      // What named nothing may be a folder by now, one without archives.
      if (what.kind == SourceKind::kUnnamed && !repository->archives().empty())
        identity = identity_of(repository->archives().front().path);
      auto table = resolve_table(repository->sources(), repository->origin());
      // Skipped archives rule the hint out: the folder then does hold archives, only none that
      // could be used.
      if (!table && repository->archives().empty() && repository->skipped().empty())
        table.error().hint = no_archives_hint(source);
      return table;
    }
    case SourceKind::kArchive: {
      auto reader = open_archive(source);
      if (!reader) return tl::make_unexpected(std::move(reader.error()));
      return table_in_archive(std::move(*reader), quillmoor::content::display_path(source));
    }
    case SourceKind::kTable:
      break;
  }
  auto input = read_input(source, kNoLimit, "");
  if (!input) return tl::make_unexpected(std::move(input.error()));
  return copy_of_table(input->bytes);
}

tl::expected<ByteBuffer, Failure> table_source(const std::string& source,
                                               std::optional<FileIdentity>& identity) {
  return table_bytes(source, what_source_is(source), identity);
}

}  // namespace qetpack
