// Writes QET archives: header, stored bytes, namespace metadata, then the entry index.
#include "quillmoor_dat/qet_writer.h"

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include <zstd.h>

#include "archive/qet_format.h"
#include "quillmoor_dat/internal/endian.h"
#include "quillmoor_dat/replace_file.h"
#include "quillmoor_dat/resource_namespace.h"

namespace quillmoor::dat {
namespace {

// The header's entry count times the record size must fit 32 bits, and so must the metadata block.
constexpr std::uint32_t kMaxEntries =
    std::numeric_limits<std::uint32_t>::max() / kQetIndexRecordSize;
constexpr std::uint64_t kMaxNamespaces =
    (std::numeric_limits<std::uint32_t>::max() - 4) / kQetNamespaceRecordSize;

std::string key_text(std::string_view label, std::uint32_t file_id) {
  return fmt::format("{}:0x{:08X}", label.substr(0, kNamespaceSize), file_id);
}

ResourceNamespace::Bytes stored_form(std::string_view label) {
  ResourceNamespace::Bytes bytes{};  // the zero padding is part of the field
  std::memcpy(bytes.data(), label.data(), std::min(label.size(), kNamespaceSize));
  return bytes;
}

std::string compress(std::string_view data, int level) {
  std::string out;
  out.resize(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  // The destination holds the bound, so only a bad level can fail; fall back to the default.
  if (ZSTD_isError(n)) return compress(data, ZSTD_CLEVEL_DEFAULT);
  out.resize(n);
  return out;
}

}  // namespace

QetWriter& QetWriter::add(std::string_view namespace_label, std::uint32_t file_id,
                          std::string_view data, QetEntryOptions options) {
  if (too_large_) return *this;
  if (data.size() > kMaxEntrySize) {
    too_large_ = fmt::format("entry {} holds {} bytes; an entry holds at most {}",
                             key_text(namespace_label, file_id), data.size(), kMaxEntrySize);
    return *this;
  }
  if (entries_.size() >= kMaxEntries) {
    too_large_ = fmt::format("entry {} is one too many; an archive holds at most {} entries",
                             key_text(namespace_label, file_id), kMaxEntries);
    return *this;
  }
  entries_.push_back(Entry{std::string(namespace_label), file_id, std::string(data), options});
  return *this;
}

QetWriter& QetWriter::add_namespace(std::string_view namespace_label) {
  empty_namespaces_.emplace_back(namespace_label);
  return *this;
}

tl::expected<void, DatError> QetWriter::validate() const {
  for (const std::string& label : empty_namespaces_) {
    if (auto ns = ResourceNamespace::create(label); !ns)
      return tl::make_unexpected(std::move(ns.error()));
  }
  for (const Entry& entry : entries_) {
    if (auto ns = ResourceNamespace::create(entry.label); !ns)
      return tl::make_unexpected(std::move(ns.error()));
  }
  return {};
}

DatResult<std::string> QetWriter::build(QetLayout* layout) const {
  const auto too_large = [](std::string message) {
    return tl::make_unexpected(DatError::other(std::move(message)));
  };
  if (too_large_) return too_large(*too_large_);
  // Ordered by the 32-byte form, which is the order the reader's span search relies on.
  std::map<ResourceNamespace::Bytes, std::vector<std::size_t>> groups;
  for (const std::string& label : empty_namespaces_) groups[stored_form(label)];
  for (std::size_t i = 0; i < entries_.size(); ++i)
    groups[stored_form(entries_[i].label)].push_back(i);

  std::vector<std::size_t> order;  // entry numbers in index order
  order.reserve(entries_.size());
  for (auto& [name, members] : groups) {
    std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      return entries_[a].file_id < entries_[b].file_id;
    });
    order.insert(order.end(), members.begin(), members.end());
  }

  if (groups.size() > kMaxNamespaces) {
    return too_large(fmt::format("the archive names {} namespaces; its metadata holds at most {}",
                                 groups.size(), kMaxNamespaces));
  }

  std::vector<std::string> compressed(entries_.size());
  std::uint64_t data_size = 0;
  for (std::size_t i : order) {
    const Entry& e = entries_[i];
    if (e.options.compress) {
      compressed[i] = compress(e.data, e.options.level);
      // Data that does not compress grows a little, past the field for the largest entries.
      if (compressed[i].size() > kMaxEntrySize) {
        return too_large(fmt::format("entry {} compresses to {} bytes; an entry stores at most {}",
                                     key_text(e.label, e.file_id), compressed[i].size(),
                                     kMaxEntrySize));
      }
    }
    data_size += e.options.compress ? compressed[i].size() : e.data.size();
  }
  const auto stored = [&](std::size_t i) -> std::string_view {
    return entries_[i].options.compress ? std::string_view(compressed[i])
                                        : std::string_view(entries_[i].data);
  };

  const auto entry_count = static_cast<std::uint32_t>(entries_.size());
  const std::uint32_t metadata_size =
      groups.empty() ? 0
                     : static_cast<std::uint32_t>(kMetadataCountSize +
                                                  kQetNamespaceRecordSize * groups.size());
  const std::uint64_t metadata_offset = kQetHeaderSize + data_size;
  const std::uint64_t index_offset = metadata_offset + metadata_size;

  std::string out;
  out.reserve(static_cast<std::size_t>(index_offset + kQetIndexRecordSize * entries_.size()));
  out.append(reinterpret_cast<const char*>(kQetMagic.data()), kQetMagic.size());
  append_le(out, kQetVersion, 4);
  append_le(out, entry_count, 4);
  append_le(out, index_offset, 8);
  append_le(out, metadata_size, 4);

  std::vector<std::uint64_t> offsets;
  offsets.reserve(order.size());
  for (std::size_t i : order) {
    offsets.push_back(out.size());
    out.append(stored(i));
  }

  if (metadata_size != 0) {
    append_le(out, groups.size(), 4);
    std::uint32_t start = 0;
    for (const auto& [name, members] : groups) {
      out.append(reinterpret_cast<const char*>(name.data()), name.size());
      append_le(out, start, 4);
      append_le(out, members.size(), 4);
      start += static_cast<std::uint32_t>(members.size());
    }
  }

  for (std::size_t k = 0; k < order.size(); ++k) {
    const Entry& e = entries_[order[k]];
    const ResourceNamespace::Bytes name = stored_form(e.label);
    out.append(reinterpret_cast<const char*>(name.data()), name.size());
    append_le(out, e.file_id, 4);
    append_le(out, e.options.type_id, 4);
    append_le(out, offsets[k], 8);
    append_le(out, e.data.size(), 4);
    append_le(out, stored(order[k]).size(), 4);
    const std::uint8_t flags = (e.options.compress ? kFlagZstd : 0) |
                               (e.options.fallback ? kFlagFallback : 0) |
                               (e.options.ignored_flags & ~kKnownFlags);
    append_le(out, flags, 1);
    append_le(out, e.options.storage_id, 1);
    append_le(out, 0, 2);  // reserved
  }

  if (layout != nullptr) {
    layout->index_offset = index_offset;
    layout->metadata_offset = metadata_offset;
    layout->metadata_size = metadata_size;
    layout->entry_count = entry_count;
    layout->data_offsets = std::move(offsets);
    layout->stored_sizes.clear();
    layout->stored_sizes.reserve(order.size());
    for (std::size_t i : order)
      layout->stored_sizes.push_back(static_cast<std::uint32_t>(stored(i).size()));
  }
  return out;
}

tl::expected<void, IoError> QetWriter::write_file(const std::string& path) const {
  auto built = build();
  if (!built) {
    const auto* other = built.error().get_if<DatError::Other>();
    return tl::make_unexpected(
        IoError::other(other != nullptr ? other->message : built.error().message()));
  }
  return replace_file(path, *built);
}

}  // namespace quillmoor::dat
