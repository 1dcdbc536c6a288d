#include "verbs/decode_table.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "formats/table_text.h"
#include "table_source.h"

namespace qetpack {
namespace {

// An encoded table starts with its id, whose high bytes are zero: a source without a zero byte
// near its start is text, most often the table text that encode-table reads.
std::optional<std::string> what_to_give_instead(const std::string& source, std::string_view bytes) {
  const std::string name = shown_input(source);
  if (bytes.empty()) {
    return fmt::format(
        "{} is empty; decode-table reads an encoded table, an archive or a content "
        "folder",
        name);
  }
  if (bytes.substr(0, 512).find('\0') != std::string_view::npos) return std::nullopt;
  return fmt::format(
      "this looks like table text; encode-table reads it: qetpack encode-table {} OUT.bin",
      source == "-" ? "-" : name);
}

}  // namespace

Outcome run_decode_table(const DecodeTableCommand& decode, Stdout& out) {
  std::optional<FileIdentity> identity;
  auto table = table_source(decode.source, identity);
  if (!table) return tl::make_unexpected(std::move(table.error()));
  const std::string output = decode.output.value_or("-");
  if (auto refused = refuse_overwriting_an_input(output, {{decode.source, identity}}, "source");
      !refused) {
    return tl::make_unexpected(std::move(refused.error()));
  }
  auto text = decode.json ? table_to_json(table->span()) : table_to_tsv(table->span());
  if (!text) {
    auto failure = fail(std::move(text.error()));
    failure.value().hint = what_to_give_instead(decode.source, table->as_chars());
    return failure;
  }
  if (auto written = write_output(output, *text, out); !written)
    return tl::make_unexpected(std::move(written.error()));
  return kExitSuccess;
}

}  // namespace qetpack
