// The archive library's error: a closed set of variants with fixed text forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "quillmoor_dat/bin_read_error.h"
#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

class DatError {
 public:
  struct Io {
    IoError error;
  };
  struct BinRead {
    BinReadError error;
  };
  struct NotFound {
    std::uint32_t file_id;
  };
  struct DuplicateId {
    std::uint32_t file_id;
  };
  struct DuplicateNamespacedId {
    std::string namespace_label;
    std::uint32_t file_id;
  };
  struct InvalidMagic {
    std::string format;
  };
  struct UnsupportedVersion {
    std::uint32_t version;
  };
  struct InvalidNamespace {
    std::string message;
  };
  struct Corruption {
    std::string message;
  };
  struct DecompressionFailed {
    std::uint32_t file_id;
  };
  struct PathError {
    std::string path;
    IoError source;
  };  // path: raw bytes as given
  struct Other {
    std::string message;
  };

  using Variant = std::variant<Io, BinRead, NotFound, DuplicateId, DuplicateNamespacedId,
                               InvalidMagic, UnsupportedVersion, InvalidNamespace, Corruption,
                               DecompressionFailed, PathError, Other>;

  template <typename V>
  requires std::is_constructible_v<Variant, V&&> DatError(V&& v)
      : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant payload

  // One factory per variant, so every error is built the same way.
  static DatError io(IoError error) { return Io{std::move(error)}; }
  static DatError bin_read(BinReadError error) { return BinRead{std::move(error)}; }
  static DatError not_found(std::uint32_t file_id) { return NotFound{file_id}; }
  static DatError duplicate_id(std::uint32_t file_id) { return DuplicateId{file_id}; }
  static DatError duplicate_namespaced_id(std::string namespace_label, std::uint32_t file_id) {
    return DuplicateNamespacedId{std::move(namespace_label), file_id};
  }
  static DatError invalid_magic(std::string format) { return InvalidMagic{std::move(format)}; }
  static DatError unsupported_version(std::uint32_t version) { return UnsupportedVersion{version}; }
  static DatError invalid_namespace(std::string message) {
    return InvalidNamespace{std::move(message)};
  }
  static DatError corruption(std::string message) { return Corruption{std::move(message)}; }
  static DatError decompression_failed(std::uint32_t file_id) {
    return DecompressionFailed{file_id};
  }
  static DatError path(std::string path, IoError source) {
    return PathError{std::move(path), std::move(source)};
  }
  static DatError other(std::string message) { return Other{std::move(message)}; }

  DatError(DatError&&) noexcept = default;
  DatError& operator=(DatError&&) noexcept = default;
  // Moved up the call chain, never copied.
  DatError(const DatError&) = delete;
  DatError& operator=(const DatError&) = delete;

  const Variant& variant() const noexcept { return v_; }
  template <typename V>
  bool is() const noexcept {
    return std::holds_alternative<V>(v_);
  }
  template <typename V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&v_);
  }

  // The text form, e.g. "File ID 0E000007 not found in provider". Only BinRead spans several lines.
  std::string message() const;
  // The underlying cause's text for Io, BinRead and PathError; nothing for the rest.
  std::optional<std::string> cause_message() const;
  // Variant name and payload, for diagnostics.
  std::string debug() const;

 private:
  Variant v_;
};

template <typename T>
using DatResult = tl::expected<T, DatError>;

}  // namespace quillmoor::dat
