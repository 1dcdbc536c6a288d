/*
 * Builds and patches archive bytes for reader tests, and puts bytes into memfds or temporary
 * files. The setters end in put_bytes, which overwrites in place at offsets taken from the header
 * format or from layout_, so damaged archives keep their size.
 */
#include "support/qet_archive_builder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quillmoor::dat::testing {

// The header is filled with zeros first because the setters can only overwrite bytes that exist.
// layout_ repeats the same numbers so that ns_record and index_record work on a raw archive too.
QetArchiveBuilder QetArchiveBuilder::raw(std::uint32_t entry_count, std::uint64_t index_offset,
                                         std::uint32_t metadata_size, std::string_view rest) {
  QetArchiveBuilder b;
  b.bytes_.assign(kQetHeaderSize, '\0');
  b.set_magic(std::string_view("QET\0", 4));
  b.set_version(2);
  b.set_entry_count(entry_count);
  b.set_index_offset(index_offset);
  b.set_metadata_size(metadata_size);
  b.bytes_.append(rest);
  b.layout_.entry_count = entry_count;
  b.layout_.index_offset = index_offset;
  b.layout_.metadata_size = metadata_size;
  // The metadata ends where the index starts. With index_offset 24 and metadata_size 100 the
  // unsigned difference would wrap, so the offset becomes 0.
  b.layout_.metadata_offset = index_offset >= metadata_size ? index_offset - metadata_size : 0;
  return b;
}

void QetArchiveBuilder::put_bytes(std::uint64_t at, std::string_view v) {
  if (at + v.size() > bytes_.size()) throw std::out_of_range("patch beyond the built archive");
  std::memcpy(bytes_.data() + at, v.data(), v.size());
}

void QetArchiveBuilder::put_u8(std::uint64_t at, std::uint8_t v) { put_bytes(at, std::string(1, static_cast<char>(v))); }

// Shifts write the lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03
// 02 01.
void QetArchiveBuilder::put_u32(std::uint64_t at, std::uint32_t v) {
  std::string le;
  for (int i = 0; i < 4; ++i) le.push_back(static_cast<char>(v >> (8 * i)));
  put_bytes(at, le);
}

void QetArchiveBuilder::put_u64(std::uint64_t at, std::uint64_t v) {
  std::string le;
  for (int i = 0; i < 8; ++i) le.push_back(static_cast<char>(v >> (8 * i)));
  put_bytes(at, le);
}

// resize pads or cuts to exactly 32 bytes, so the start field right behind the name is left alone.
void QetArchiveBuilder::set_namespace_name(std::size_t i, std::string_view raw32) {
  std::string field(raw32);
  field.resize(32, '\0');
  put_bytes(ns_record(i), field);
}

// The record stays in its place, so a new name can leave the index out of sorted order.
void QetArchiveBuilder::set_entry_name(std::size_t i, std::string_view raw32) {
  std::string field(raw32);
  field.resize(32, '\0');
  put_bytes(index_record(i), field);
}

FileDescriptor memfd_with(std::string_view bytes) {
  FileDescriptor fd(::memfd_create("qet-test", MFD_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error("memfd_create failed");
  if (!write_all(fd.get(), bytes)) throw std::runtime_error("write to memfd failed");
  return fd;
}

DatResult<QetReader> open_bytes(std::string_view bytes) { return QetReader::from_source(memfd_with(bytes)); }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qet-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(std::string_view name, std::string_view bytes) const {
  const std::string path = path_ + "/" + std::string(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace quillmoor::dat::testing
