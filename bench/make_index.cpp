// Writes an archive with a large index for the listing benchmark: RECORDS small plain entries over
// five namespaces, all of them pointing into one shared 64 KiB block, so the file is little more
// than its index (60 bytes a record). The records are written directly: the library's writer
// keeps a source and about 100 bytes for each entry and opens every one, which for ten million
// entries takes far longer than the benchmark should wait. Output is the same on every run.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "archive/qet_format.h"
#include "quillmoor_dat/internal/endian.h"

namespace {

using quillmoor::dat::append_le;
namespace dat = quillmoor::dat;

// In the order of their 32-byte forms, as the reader's span search needs.
constexpr std::string_view kNamespaces[] = {"eor/cell", "eor/local", "eor/portal", "eor/sound",
                                            "eor/texture"};
constexpr std::size_t kBlockSize = 64 * 1024;
constexpr std::size_t kMaxEntrySize = 4096;
constexpr std::uint64_t kMaxRecords = 50'000'000;  // 3 GB of index; well inside the 32-bit fields
constexpr std::size_t kBytesPerWrite = 4 << 20;

// splitmix64, as make_workload uses.
std::uint64_t mix(std::uint64_t x) {
  std::uint64_t z = x + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void append_name(std::string& out, std::string_view label) {
  out.append(label);
  out.append(dat::kNamespaceSize - label.size(), '\0');
}

bool write(std::ofstream& out, const std::string& bytes) {
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const std::uint64_t records = argc == 3 ? std::strtoull(argv[2], &end, 10) : 0;
  if (argc != 3 || *end != '\0' || records == 0 || records > kMaxRecords) {
    fmt::print(stderr,
               "usage: make_index OUT.qet RECORDS\n"
               "Writes an archive of RECORDS (1 to {}) small plain entries that share one block.\n",
               kMaxRecords);
    return 2;
  }
  const std::string path = argv[1];
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    fmt::print(stderr, "make_index: failed to create {}: {}\n", path, std::strerror(errno));
    return 1;
  }

  const std::size_t ns_count = std::size(kNamespaces);
  const std::uint64_t metadata_offset = dat::kQetHeaderSize + kBlockSize;
  const std::uint64_t metadata_size =
      dat::kMetadataCountSize + dat::kQetNamespaceRecordSize * ns_count;
  std::string bytes;
  bytes.append(reinterpret_cast<const char*>(dat::kQetMagic.data()), dat::kQetMagic.size());
  append_le(bytes, dat::kQetVersion, 4);
  append_le(bytes, records, 4);
  append_le(bytes, metadata_offset + metadata_size, 8);
  append_le(bytes, metadata_size, 4);
  // The shared block: text, as small client files mostly are.
  static constexpr std::string_view kText = "the tide lantern harbour gull anchor rope mist. ";
  while (bytes.size() < metadata_offset) bytes.append(kText);
  bytes.resize(metadata_offset);
  // Records split evenly over the namespaces, the first ones taking the remainder.
  append_le(bytes, ns_count, 4);
  std::uint64_t start = 0;
  for (std::size_t n = 0; n < ns_count; ++n) {
    const std::uint64_t count = records / ns_count + (n < records % ns_count ? 1 : 0);
    append_name(bytes, kNamespaces[n]);
    append_le(bytes, start, 4);
    append_le(bytes, count, 4);
    start += count;
  }
  bytes.reserve(kBytesPerWrite + dat::kQetIndexRecordSize);
  std::uint64_t written = 0;
  for (std::size_t n = 0; n < ns_count; ++n) {
    const std::uint64_t count = records / ns_count + (n < records % ns_count ? 1 : 0);
    for (std::uint64_t i = 0; i < count; ++i, ++written) {
      if (bytes.size() >= kBytesPerWrite) {
        if (!write(out, bytes)) {
          fmt::print(stderr, "make_index: failed to write {}: {}\n", path, std::strerror(errno));
          return 1;
        }
        bytes.clear();
      }
      const std::uint64_t r = mix(written);
      const std::uint64_t size = r % kMaxEntrySize;
      append_name(bytes, kNamespaces[n]);
      append_le(bytes, 0x01000000 + 2 * i, 4);  // ascending within the namespace
      append_le(bytes, (r >> 12) % 40, 4);      // type id
      append_le(bytes, dat::kQetHeaderSize + (r >> 20) % (kBlockSize - size), 8);
      append_le(bytes, size, 4);
      append_le(bytes, size, 4);  // stored plain
      append_le(bytes, (r >> 40) % 32 == 0 ? dat::kFlagFallback : 0, 1);
      append_le(bytes, 0, 1);  // storage id
      append_le(bytes, 0, 2);  // reserved
    }
  }
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    fmt::print(stderr, "make_index: failed to write {}: {}\n", path, std::strerror(errno));
    return 1;
  }
  fmt::print("{}: {} records over {} namespaces\n", path, records, ns_count);
  return 0;
}
