// The table text both ways. Read as a table: whatever the binary decoder accepts goes to TSV and
// back to the same bytes, and to well-formed JSON; whatever it rejects, the text forms reject with
// the same frames. Read as sources (split into layered files at form feeds): the parser takes any
// text without a crash, and a table it encodes goes through the text and back unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/pose_table_source.h"
#include "formats/table_text.h"
#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/raw_chat_pose_table.h"

namespace {

std::span<const std::byte> bytes_of(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

std::vector<std::string> frames_of(const quillmoor::dat::BinReadError& e) {
  std::vector<std::string> out;
  for (const auto& f : e.frames()) out.push_back(f.message);
  return out;
}

// The table that a decoded text encodes to, or nothing when any step fails.
std::optional<std::string> through_text(std::string_view table) {
  auto tsv = qetpack::table_to_tsv(bytes_of(table));
  if (!tsv) return std::nullopt;
  qetpack::PoseTableSourceBuilder builder;
  if (!builder.add_file("decoded.tsv", *tsv)) return std::nullopt;
  auto encoded = qetpack::encode_pose_table(builder.source());
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

void check_table(std::string_view input) {
  auto copy = quillmoor::dat::ByteBuffer::copy_of(bytes_of(input));
  if (!copy) return;
  auto decoded = quillmoor::dat::decode_chat_pose_table(std::move(*copy));
  auto raw = quillmoor::dat::decode_raw_chat_pose_table(bytes_of(input));
  if (bool(decoded) != bool(raw)) __builtin_trap();
  if (!raw) {
    if (raw.error().inner_message() != decoded.error().inner_message() ||
        frames_of(raw.error()) != frames_of(decoded.error())) {
      __builtin_trap();
    }
    if (qetpack::table_to_tsv(bytes_of(input)) || qetpack::table_to_json(bytes_of(input)))
      __builtin_trap();
    return;
  }
  if (through_text(input) != input) __builtin_trap();
  auto json = qetpack::table_to_json(bytes_of(input));
  if (!json || !nlohmann::json::accept(*json)) __builtin_trap();
}

void check_sources(std::string_view input) {
  qetpack::PoseTableSourceBuilder builder;
  while (!input.empty()) {
    const std::size_t cut = input.find('\f');
    if (!builder.add_file("layer.tsv", input.substr(0, cut))) return;
    input.remove_prefix(cut == std::string_view::npos ? input.size() : cut + 1);
  }
  auto table = qetpack::encode_pose_table(builder.source());
  if (!table) return;
  auto copy = quillmoor::dat::ByteBuffer::copy_of(bytes_of(*table));
  if (!copy) return;
  if (!quillmoor::dat::decode_chat_pose_table(std::move(*copy))) __builtin_trap();
  if (through_text(*table) != *table) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_table(input);
  check_sources(input);
  return 0;
}
