#include "verbs/decode_table.h"

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "formats/table_text.h"
#include "quillmoor_content/display.h"
#include "quillmoor_content/repository.h"
#include "quillmoor_dat/byte_buffer.h"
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

// What SOURCE is, decided once from what the path names now; each kind is then read one way.
enum class SourceKind {
  kStandardInput,  // a table or an archive, told apart by its first bytes
  kStream,         // a FIFO or a device: read as standard input is, since not at positions
  kFolder,         // content, mounted as mimecat mounts it
  kUnnamed,        // names nothing: mimecat's way of finding an archive for it
  kArchive,        // a file named *.qet or starting with the QET magic
  kTable,          // any other file
};

struct Source {
  SourceKind kind;
  std::optional<FileIdentity> identity;  // of a file
};

Source what_source_is(const std::string& source) {
  if (source == "-") return {SourceKind::kStandardInput, std::nullopt};
  struct stat st;
  // A path that cannot be examined goes to the content layer, which says why.
  if (::stat(source.c_str(), &st) != 0) return {SourceKind::kUnnamed, std::nullopt};
  if (S_ISDIR(st.st_mode)) return {SourceKind::kFolder, std::nullopt};
  const FileIdentity identity{st.st_dev, st.st_ino};
  if (!S_ISREG(st.st_mode)) return {SourceKind::kStream, identity};
  if (quillmoor::content::has_qet_extension(source) || starts_with_magic(source))
    return {SourceKind::kArchive, identity};
  return {SourceKind::kTable, identity};
}

tl::expected<ByteBuffer, Failure> copy_of_table(std::string_view bytes) {
  auto copied = ByteBuffer::copy_of(std::as_bytes(std::span(bytes.data(), bytes.size())));
  if (!copied) return fail("failed to read the chat pose table", copied.error().message());
  return std::move(*copied);
}

// The table bytes SOURCE names; `identity` is set when SOURCE is a file.
tl::expected<ByteBuffer, Failure> table_source(const std::string& source,
                                               std::optional<FileIdentity>& identity) {
  const Source what = what_source_is(source);
  identity = what.identity;
  switch (what.kind) {
    case SourceKind::kStandardInput:
    case SourceKind::kStream: {
      auto input = read_input(source, kNoLimit, "");
      if (!input) return tl::make_unexpected(std::move(input.error()));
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
      return resolve_table(repository->sources(), repository->origin());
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

}  // namespace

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
