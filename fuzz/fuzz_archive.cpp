// Opens the input as an archive and runs every source operation and a layered lookup on it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/layered_resolver.h"
#include "quillmoor_dat/qet_reader.h"

using namespace quillmoor::dat;

namespace {

std::optional<FileDescriptor> file_with(const std::uint8_t* data, std::size_t size) {
  auto file = anonymous_file("fuzz-archive");
  if (!file ||
      !write_all(file->get(), std::string_view(reinterpret_cast<const char*>(data), size))) {
    return std::nullopt;
  }
  return std::move(*file);
}

void probe(const ResourceSource& source, const ResourceKey& key) {
  (void)source.get_metadata_by_key(key);
  (void)source.exists_by_key(key);
  (void)source.has_namespace(key.namespace_label);
  auto bytes = source.get_file_by_key(key);
  if (bytes) (void)decode_chat_pose_table(std::move(*bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = file_with(data, size);
  if (!file) return 0;
  auto opened = QetReader::from_source(std::move(*file));
  if (!opened) return 0;
  auto reader = std::make_shared<const QetReader>(std::move(*opened));

  const std::vector<std::string> labels = reader->namespaces();
  probe(*reader, ResourceKey{"eor/portal", 0x0E000007});
  probe(*reader, ResourceKey{"", 0});
  probe(*reader, ResourceKey{std::string_view("a\0b", 3), 1});
  for (const std::string& label : labels) {
    for (std::uint32_t id : {0u, 1u, 0x0E000007u, 0x7FFFFFFFu, 0xFFFFFFFFu})
      probe(*reader, ResourceKey{label, id});
  }
  // What list, check and extract --all do: walk the whole index and read the records' entries
  // (the first 64, so that an index of many records stays quick).
  int read = 0;
  (void)reader->for_each_entry([&](const QetReader::EntryInfo& entry) {
    if (read < 64) {
      (void)reader->read_entry(entry);
      ++read;
    }
    return true;
  });
  (void)reader->find_entry(ResourceKey{"eor/portal", 0x0E000007});

  const LayeredResourceResolver resolver({reader, reader});
  const ResourceKey table{"eor/portal", 0x0E000007};
  (void)resolver.get_metadata_by_key(table);
  (void)resolver.get_file_by_key(table);
  return 0;
}
