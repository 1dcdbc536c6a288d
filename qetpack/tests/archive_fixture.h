// Archives written by the built qetpack, read back in the test: a fixture and its helpers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qetpack_fixture.h"
#include "quillmoor_dat/qet_reader.h"

namespace qetpack::testing {

class ArchiveTest : public QetpackTest {
 protected:
  quillmoor::dat::QetReader open(std::string_view name) const {
    auto reader = quillmoor::dat::QetReader::open(path(name).string());
    if (!reader) throw std::runtime_error(reader.error().message());
    return std::move(*reader);
  }
  std::string entry(std::string_view archive, std::string_view ns, std::uint32_t id) const {
    auto bytes = open(archive).get_file_by_key({ns, id});
    if (!bytes) throw std::runtime_error(bytes.error().message());
    return std::string(bytes->as_chars());
  }
};

// Bytes that do not compress, so that sizes are what they say.
inline std::string noise(std::size_t n) {
  std::string s;
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    s.push_back(static_cast<char>(x >> 24));
  }
  return s;
}

inline std::vector<quillmoor::dat::QetReader::EntryInfo> records(
    const quillmoor::dat::QetReader& reader) {
  std::vector<quillmoor::dat::QetReader::EntryInfo> out;
  auto walked = reader.for_each_entry([&](const quillmoor::dat::QetReader::EntryInfo& entry) {
    out.push_back(entry);
    return true;
  });
  if (!walked) throw std::runtime_error(walked.error().message());
  return out;
}

}  // namespace qetpack::testing
