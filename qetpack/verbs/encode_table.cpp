#include "verbs/encode_table.h"

#include <span>
#include <string>
#include <utility>

#include "formats/pose_table_source.h"
#include "formats/table_text.h"
#include "missing_poses.h"
#include "quillmoor_content/chain_error.h"
#include "quillmoor_content/repository.h"
#include "quillmoor_dat/byte_buffer.h"
#include "quillmoor_dat/file_descriptor.h"
#include "table_source.h"

namespace qetpack {

using quillmoor::content::ChainError;
using quillmoor::dat::ByteBuffer;

namespace {

// A source's text: a text file as it is, or the table a content folder or an archive gives, as
// mimecat reads it, in the text decode-table prints, so that a patch file can be layered on the
// table it patches. A name that holds nothing is an archive only where mimecat would find one.
tl::expected<Input, Failure> source_text(const std::string& source) {
  const Source what =
      source == "-" ? Source{SourceKind::kTable, std::nullopt} : what_source_is(source);
  const bool table_text =
      what.kind == SourceKind::kTable || what.kind == SourceKind::kStream ||
      (what.kind == SourceKind::kUnnamed && !quillmoor::content::qet_archive_path(source));
  if (table_text) return read_input(source, kNoLimit, "");
  Input input;
  auto table = table_bytes(source, what, input.identity);
  if (!table) return tl::make_unexpected(std::move(table.error()));
  auto text = table_to_tsv(table->span());
  if (!text) return fail(std::move(text.error()));
  input.bytes = std::move(*text);
  return input;
}

}  // namespace

Outcome run_encode_table(const EncodeTableCommand& encode, Stdout& out) {
  if (encode.output == "-") {
    if (auto refused = refuse_a_terminal(encode.output_by_option, "a table", "it"); !refused)
      return tl::make_unexpected(std::move(refused.error()));
  }
  PoseTableSourceBuilder builder;
  Inputs inputs;
  for (const std::string& input : encode.inputs) {
    auto text = source_text(input);
    if (!text) return tl::make_unexpected(std::move(text.error()));
    inputs.emplace_back(input, text->identity);
    if (auto added = builder.add_file(shown_input(input), text->bytes); !added)
      return fail(ChainError(std::move(added.error())));
  }
  // Two names for one file would otherwise let the table overwrite its own source.
  if (auto refused = refuse_overwriting_an_input(encode.output, inputs, "source"); !refused) {
    return tl::make_unexpected(std::move(refused.error()));
  }
  auto table = encode_pose_table(builder.source());
  if (!table) return fail(ChainError(std::move(table.error())));
  // Legal, but mimecat shows such a token without emotes: most often a pose name mistyped.
  auto copy = ByteBuffer::copy_of(std::as_bytes(std::span(table->data(), table->size())));
  if (!copy) return fail("failed to check the table's poses", copy.error().message());
  if (auto missing = missing_poses_in_table(std::move(*copy)); missing && !missing->empty()) {
    (void)quillmoor::dat::write_all(quillmoor::dat::standard_error(),
                                    missing_pose_lines(*missing, "warning: "));
  }
  if (auto written = write_output(encode.output, *table, out); !written)
    return tl::make_unexpected(std::move(written.error()));
  return kExitSuccess;
}

}  // namespace qetpack
