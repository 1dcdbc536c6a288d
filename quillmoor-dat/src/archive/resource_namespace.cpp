/*
 * Builds and checks fixed-size, zero-padded namespace labels, and formats the text key that joins
 * a label to a file id. Text enters through create and stored bytes through from_bytes; both
 * refuse empty labels, data after a zero byte and invalid UTF-8, reporting failure as a DatError
 * value. as_str recovers the label by searching for the padding, so it relies on those checks.
 */
#include "quillmoor_dat/resource_namespace.h"

#include <algorithm>

#include <fmt/format.h>

#include "quillmoor_dat/utf8.h"

namespace quillmoor::dat {
namespace {

// Returns nothing for valid text, so a value here means failure and holds the finished error
// message.
std::optional<std::string> utf8_fault_message(std::string_view label) {
  const auto fault = find_utf8_fault(label);
  if (!fault) return std::nullopt;
  const std::string detail =
      fault->error_len
          ? fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault->error_len,
                        fault->valid_up_to)
          : fmt::format("incomplete utf-8 byte sequence from index {}", fault->valid_up_to);
  return fmt::format("namespace bytes are not valid UTF-8: {}", detail);
}
}  // namespace

DatResult<ResourceNamespace> ResourceNamespace::create(std::string_view label) {
  if (label.empty()) {
    return tl::make_unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
  }
  // Must precede the memcpy below, which copies label.size() bytes unchecked; a label of exactly
  // kNamespaceSize bytes passes and leaves no zero terminator.
  if (label.size() > kNamespaceSize) {
    return tl::make_unexpected(DatError::invalid_namespace(
        fmt::format("namespace label '{}' exceeds {} bytes", label, kNamespaceSize)));
  }
  if (label.find('\0') != std::string_view::npos) {
    return tl::make_unexpected(DatError::invalid_namespace(
        fmt::format("namespace label '{}' contains a NUL byte", label)));
  }
  // Text in C++ is not proven UTF-8 the way a stored field is by from_bytes; hold both constructors
  // to the same invariant. Such a label could match no stored namespace anyway.
  if (auto fault = utf8_fault_message(label)) {
    return tl::make_unexpected(DatError::invalid_namespace(std::move(*fault)));
  }
  Bytes bytes{};  // the zero padding is part of the value
  std::memcpy(bytes.data(), label.data(), label.size());
  return ResourceNamespace(bytes);
}

DatResult<ResourceNamespace> ResourceNamespace::from_bytes(const Bytes& bytes) {
  const auto first_zero = std::find(bytes.begin(), bytes.end(), std::byte{0});
  const auto n = static_cast<std::size_t>(first_zero - bytes.begin());
  // With bytes 'a', 'b', 0, 'c', the first zero is at 2 and the later 'c' is refused. Without any
  // zero the range is empty and n is the full size.
  if (std::any_of(first_zero, bytes.end(), [](std::byte b) { return b != std::byte{0}; })) {
    return tl::make_unexpected(DatError::invalid_namespace(
        "namespace bytes must be zero-padded without embedded trailing data"));
  }
  // All-zero input passes the padding check and is caught here.
  if (n == 0) {
    return tl::make_unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
  }
  const std::string_view label(reinterpret_cast<const char*>(bytes.data()), n);
  if (auto fault = utf8_fault_message(label)) {
    return tl::make_unexpected(DatError::invalid_namespace(std::move(*fault)));
  }
  return ResourceNamespace(bytes);
}

// The view points into this object's bytes_, so it must not outlive it.
std::string_view ResourceNamespace::as_str() const noexcept {
  const auto first_zero = std::find(bytes_.begin(), bytes_.end(), std::byte{0});
  return {reinterpret_cast<const char*>(bytes_.data()),
          static_cast<std::size_t>(first_zero - bytes_.begin())};
}

// Pads the id to eight uppercase hex digits: label "ab" with id 255 gives "ab:0x000000FF".
std::string key_text(std::string_view label, std::uint32_t file_id) {
  return fmt::format("{}:0x{:08X}", label, file_id);
}

}  // namespace quillmoor::dat
