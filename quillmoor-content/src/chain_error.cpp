#include "quillmoor_content/chain_error.h"

namespace quillmoor::content {

ChainError ChainError::from(const dat::DatError& error) {
  ChainError out(error.message());
  if (auto cause = error.cause_message()) out.causes_.push_back(std::move(*cause));
  return out;
}

ChainError ChainError::from(const dat::BinReadError& error) { return ChainError(error.message()); }

ChainError ChainError::context(std::string message) && {
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(message);
  return std::move(*this);
}

}  // namespace quillmoor::content
