// The chat pose table a SOURCE gives: a table file, an archive, a content folder (the table
// mimecat reads from it) or standard input. What SOURCE is is decided once, from one look at the
// path, and each kind is then read one way.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "qetpack_io.h"
#include "quillmoor_dat/byte_buffer.h"

namespace qetpack {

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

Source what_source_is(const std::string& source);

// The table bytes SOURCE names, as `what` says it is; `identity` is set when SOURCE is a file.
[[nodiscard]] tl::expected<quillmoor::dat::ByteBuffer, Failure> table_bytes(
    const std::string& source, const Source& what, std::optional<FileIdentity>& identity);
[[nodiscard]] tl::expected<quillmoor::dat::ByteBuffer, Failure> table_source(
    const std::string& source, std::optional<FileIdentity>& identity);

}  // namespace qetpack
