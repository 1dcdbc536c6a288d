// One string of a chat pose table as a field of the table text, both ways: the stored bytes to the
// escaped text that says how they are encoded, and that text back to the very same bytes.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quillmoor_dat/client_text.h"

namespace qetpack {

// How the client reads a stored string: a byte-order mark picks UTF-8 or UTF-16, anything else is
// windows-1252.
using StoredEncoding = quillmoor::dat::ClientEncoding;

struct StoredText {
  StoredEncoding encoding;
  std::string_view body;  // the bytes after the mark
  // encode-table would store these very bytes for the field's text with no encoding named: ASCII
  // as is, anything else as UTF-8 behind a mark.
  bool default_form;
};

[[nodiscard]] StoredText classify_stored(std::string_view stored) noexcept;
// "windows-1252", "utf-8", "utf-16le", "utf-16be": the names a field's attributes use.
[[nodiscard]] std::string_view encoding_name(StoredEncoding encoding) noexcept;

struct TsvFieldOptions {
  bool dup = false;               // the line repeats a key given earlier in the table
  bool line_start = false;        // a leading '#' or '[' would make the line a comment or a section
  bool force_attributes = false;  // write "\{}" even with nothing to say, so the line is not blank
};

// Appends the field for `stored`: "\{...}" with the attributes the bytes need (dup, the encoding
// when not the default form, pad=HEX when `padding` holds a non-zero byte), then the text with
// \t \n \r \\ for those characters, \xHH for control characters and bytes that are not valid in
// their encoding, \uHHHH for UTF-16 control characters and lone surrogates.
void append_tsv_field(std::string& out, std::string_view stored, std::string_view padding,
                      TsvFieldOptions options);

// Length of the leading run of `stored` that a field in the default form writes as it is: printable
// ASCII but the backslash. When it is all of `stored`, and the padding is zero, the field is just
// those bytes (but for a '#' or '[' that starts a line).
[[nodiscard]] std::size_t tsv_plain_prefix(std::string_view stored) noexcept;

// True when the field for these bytes would be nothing but spaces, so that a line made only of
// such fields would read back as a blank line.
[[nodiscard]] bool blank_field(std::string_view stored, std::string_view padding) noexcept;

// The text of `stored` for a JSON string: every character as itself, a backslash doubled, and
// undecodable bytes as \xHH (lone surrogates as \uHHHH), so a consumer that undoes those three
// escapes gets the exact stored text.
void append_json_text(std::string& out, std::string_view stored);

[[nodiscard]] inline bool all_zero(std::string_view bytes) noexcept {
  for (const char c : bytes) {
    if (c != '\0') return false;
  }
  return true;
}
// Two upper-case hexadecimal digits per byte.
void append_hex(std::string& out, std::string_view bytes);
// Hexadecimal digits (either case, two per byte) back to bytes.
[[nodiscard]] tl::expected<std::string, std::string> parse_hex(std::string_view digits);

struct TsvField {
  std::string stored;   // the bytes to store, mark included
  std::string padding;  // from pad=; empty means zeros
  bool dup = false;
};

// Reads one field's text (between tabs) into `out`. The error says what is wrong, without position.
[[nodiscard]] tl::expected<void, std::string> parse_tsv_field(std::string_view text, TsvField& out);

}  // namespace qetpack
