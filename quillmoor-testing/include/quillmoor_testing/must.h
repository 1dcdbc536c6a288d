// The value of a result that a test needs in order to go on.
#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace quillmoor::testing {

// The value, or a thrown std::runtime_error carrying the error's text (GoogleTest reports it as a
// failure of the test). tl::expected::value() cannot be used: it copies the error, and some errors
// are move-only.
template <typename T, typename E>
T must(tl::expected<T, E>&& result) {
  if (!result) {
    if constexpr (std::is_convertible_v<const E&, std::string>) {
      throw std::runtime_error(result.error());
    } else {
      throw std::runtime_error(result.error().message());
    }
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace quillmoor::testing
