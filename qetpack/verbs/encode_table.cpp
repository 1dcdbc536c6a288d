#include "verbs/encode_table.h"

#include <unistd.h>

#include <span>
#include <string>
#include <utility>

#include "formats/pose_table_source.h"
#include "missing_poses.h"
#include "quillmoor_content/chain_error.h"
#include "quillmoor_dat/byte_buffer.h"
#include "quillmoor_dat/file_descriptor.h"

namespace qetpack {

using quillmoor::content::ChainError;
using quillmoor::dat::ByteBuffer;

Outcome run_encode_table(const EncodeTableCommand& encode, Stdout& out) {
  if (encode.output == "-") {
    if (auto refused = refuse_a_terminal(encode.output_by_option, "a table", "it"); !refused)
      return tl::make_unexpected(std::move(refused.error()));
  }
  PoseTableSourceBuilder builder;
  Inputs inputs;
  for (const std::string& input : encode.inputs) {
    auto text = read_input(input, kNoLimit, "");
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
    (void)quillmoor::dat::write_all(STDERR_FILENO, missing_pose_lines(*missing, "warning: "));
  }
  if (auto written = write_output(encode.output, *table, out); !written)
    return tl::make_unexpected(std::move(written.error()));
  return kExitSuccess;
}

}  // namespace qetpack
