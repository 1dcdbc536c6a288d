/*
 * Turns Json values into the text that is printed. append_json is the one path to dump, so single
 * strings, whole documents and streamed items share its escaping. set_name fills an object
 * beforehand, and append_members lays it out, handing arrays of objects to JsonItems.
 */
#include "formats/json_out.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "quillmoor_dat/utf8.h"

namespace qetpack {

void append_json(std::string& out, const Json& value) {
  out.append(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string json_quoted(std::string_view text) {
  std::string out;
  append_json(out, Json(std::string(text)));
  return out;
}

bool is_plain_name(std::string_view bytes) {
  // Without a zero byte find gives npos, and min makes that the full size.
  const std::size_t end = std::min(bytes.find('\0'), bytes.size());
  return quillmoor::dat::is_valid_utf8(bytes.substr(0, end)) &&
         bytes.find_first_not_of('\0', end) == std::string_view::npos;
}

void set_name(Json& object, std::string_view key, std::string_view bytes) {
  const std::size_t end = std::min(bytes.find('\0'), bytes.size());
  object[std::string(key)] = quillmoor::dat::utf8_lossy(bytes.substr(0, end));
  // "ab" and two zero bytes need no hex, but "ab", a zero byte and "c" read as "ab" and add
  // 61620063.
  if (is_plain_name(bytes)) return;
  std::string hex;
  for (const char c : bytes)
    fmt::format_to(std::back_inserter(hex), "{:02x}", static_cast<unsigned char>(c));
  object[fmt::format("{}_hex", key)] = std::move(hex);
}

void JsonItems::append(std::string& out, const Json& item) {
  out.append(first_ ? "\n" : ",\n");
  first_ = false;
  append_json(out, item);
}

void append_members(std::string& out, const Json& object) {
  bool first = true;
  for (const auto& member : object.items()) {
    const Json& value = member.value();
    if (!first) out.push_back(',');
    first = false;
    append_json(out, Json(member.key()));
    out.push_back(':');
    // The first item alone decides the layout of an array; an empty one has none to ask and comes
    // out as "[", a newline and "]".
    if (!value.is_array() || (!value.empty() && !value.front().is_object())) {
      append_json(out, value);
      continue;
    }
    out.push_back('[');
    JsonItems items;
    for (const Json& item : value) items.append(out, item);
    out.append(JsonItems::kClose);
  }
}

std::string json_document(const Json& object) {
  std::string out = "{";
  append_members(out, object);
  out.append("}\n");
  return out;
}

}  // namespace qetpack
