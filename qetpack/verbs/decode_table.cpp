#include "verbs/decode_table.h"

#include <optional>
#include <string>
#include <utility>

#include "formats/table_text.h"
#include "table_source.h"

namespace qetpack {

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
  if (!text) return fail(std::move(text.error()));
  if (auto written = write_output(output, *text, out); !written)
    return tl::make_unexpected(std::move(written.error()));
  return kExitSuccess;
}

}  // namespace qetpack
