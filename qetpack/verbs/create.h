// create: an archive written from files, standard input or a manifest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qetpack_cli.h"
#include "qetpack_io.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_dat/resource_namespace.h"

namespace qetpack {

[[nodiscard]] Outcome run_create(const CreateCommand& create, Stdout& out);

// An entry create stores: its key, and its input as messages name it.
struct StoredInput {
  std::string label;
  std::uint32_t file_id;
  std::string name;
  std::string key() const { return quillmoor::dat::key_text(label, file_id); }
};
// Adds the entries `create` names, its ENTRY arguments then its manifest's, and its empty
// namespaces to `writer`, and the inputs read to `inputs`. Each input is opened once now, so
// that a missing file or one past the entry limit stops the run before anything is written.
[[nodiscard]] tl::expected<std::vector<StoredInput>, Failure> add_entries(
    const CreateCommand& create, quillmoor::dat::QetArchiveWriter& writer, Inputs& inputs);

}  // namespace qetpack
