// Placeholder until the lossless table text lands: every conversion fails with one message.
#include "table_text.h"

namespace qetpack {
namespace {

tl::unexpected<quillmoor::content::ChainError> not_built() {
  return tl::make_unexpected(quillmoor::content::ChainError("the table text conversion is not built yet"));
}

}  // namespace

tl::expected<std::string, quillmoor::content::ChainError> table_to_tsv(std::span<const std::byte>) {
  return not_built();
}

tl::expected<std::string, quillmoor::content::ChainError> table_to_json(std::span<const std::byte>) {
  return not_built();
}

}  // namespace qetpack
