// The JSON that qetpack prints: one writer for every --json document, so that each escapes texts
// and carries names that are not UTF-8 the same way.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qetpack {

// Members keep the order they are set in.
using Json = nlohmann::ordered_json;

// Appends `value` on one line, without spaces. Texts must be valid UTF-8 (names go through
// set_name); a bad sequence that slips through is written as U+FFFD, never as invalid JSON.
void append_json(std::string& out, const Json& value);

// `text` as one JSON string, for lines of text that quote texts.
std::string json_quoted(std::string_view text);

// Whether the name `bytes` holds is its text alone, for set_name: valid UTF-8 up to the first zero
// byte, then only zero bytes.
bool is_plain_name(std::string_view bytes);
// Sets `object[key]` to the name `bytes` holds (a path, a namespace field): the bytes before the
// first zero byte, each sequence that is not valid UTF-8 replaced by U+FFFD. When that text and
// zero bytes after it do not give back `bytes`, `object[key + "_hex"]` holds all of `bytes` in
// lower-case hexadecimal, so that no name is lost.
void set_name(Json& object, std::string_view key, std::string_view bytes);

// The items of an array that is written as they come, one a line: "[", then each item after "\n"
// (the first) or ",\n", then kClose. A long array streams out in constant memory, and a reader can
// take it line by line.
class JsonItems {
 public:
  static constexpr std::string_view kClose = "\n]";

  // Appends the separator and `item`.
  void append(std::string& out, const Json& item);

 private:
  bool first_ = true;
};

// The members of `object` without its braces: each on one line with the rest, but for arrays of
// objects (and empty arrays), whose items go one a line as JsonItems writes them.
void append_members(std::string& out, const Json& object);
// `object` laid out by append_members inside braces, then a newline: a whole document.
std::string json_document(const Json& object);

}  // namespace qetpack
