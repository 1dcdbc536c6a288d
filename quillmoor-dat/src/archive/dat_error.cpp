/*
 * Turns a DatError into text by looking at which alternative its variant v_ holds. The message
 * form is for people, the debug form shows the alternative's name with its fields, and the cause
 * form gives only the text of a wrapped lower-level error. None of them changes the error, so they
 * can be called in any order. A new alternative needs a handler in both visits, and a line in the
 * cause lookup if it wraps another error.
 */
#include "quillmoor_dat/dat_error.h"

#include <fmt/format.h>

#include "quillmoor_dat/utf8.h"

namespace quillmoor::dat {
namespace {
// Gathers the call operators of several lambdas into one overload set, so std::visit picks the
// handler by the alternative's type. Without the using line the inherited operators would be
// ambiguous.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;  // clang 14 does not deduce aggregates yet
}  // namespace

std::string DatError::message() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("IO error: {}", e.error.message()); },
          [](const BinRead& e) { return fmt::format("Binary read error: {}", e.error.message()); },
          [](const NotFound& e) {
            // IDs are padded to eight upper-case hex digits here but printed in decimal by
            // debug(): 0x1A2B reads 00001A2B here and 6699 there.
            return fmt::format("File ID {:08X} not found in provider", e.file_id);
          },
          [](const DuplicateId& e) {
            return fmt::format("Duplicate File ID {:08X} detected", e.file_id);
          },
          [](const DuplicateNamespacedId& e) {
            return fmt::format("Duplicate namespaced file {}:{:08X} detected", e.namespace_label,
                               e.file_id);
          },
          [](const InvalidMagic& e) {
            return fmt::format("Invalid magic for format: {}", e.format);
          },
          [](const UnsupportedVersion& e) {
            return fmt::format("Unsupported version: {}", e.version);
          },
          [](const InvalidNamespace& e) { return fmt::format("Invalid namespace: {}", e.message); },
          [](const Corruption& e) { return fmt::format("Corruption detected: {}", e.message); },
          [](const DecompressionFailed& e) {
            return fmt::format("Failed to recover compressed file {:08X}", e.file_id);
          },
          [](const PathError& e) {
            // The path may hold bytes that are not UTF-8; each invalid part becomes U+FFFD so the
            // message stays valid text.
            return fmt::format("Failed to open file at {}: {}", utf8_lossy(e.path),
                               e.source.message());
          },
          [](const Other& e) { return fmt::format("Other error: {}", e.message); },
      },
      v_);
}

// message() already includes this text for the same three alternatives, so printing both repeats
// it.
std::optional<std::string> DatError::cause_message() const {
  if (const auto* e = std::get_if<Io>(&v_)) return e->error.message();
  if (const auto* e = std::get_if<BinRead>(&v_)) return e->error.message();
  if (const auto* e = std::get_if<PathError>(&v_)) return e->source.message();
  // The other alternatives wrap no lower-level error, so they have no cause to report.
  return std::nullopt;
}

std::string DatError::debug() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("Io({})", e.error.debug()); },
          [](const BinRead& e) { return fmt::format("BinRead({:?})", e.error.message()); },
          [](const NotFound& e) { return fmt::format("NotFound({})", e.file_id); },
          [](const DuplicateId& e) { return fmt::format("DuplicateId({})", e.file_id); },
          [](const DuplicateNamespacedId& e) {
            // Doubled braces print as single ones, and {:?} quotes and escapes the string.
            return fmt::format("DuplicateNamespacedId {{ namespace: {:?}, file_id: {} }}",
                               e.namespace_label, e.file_id);
          },
          [](const InvalidMagic& e) { return fmt::format("InvalidMagic({:?})", e.format); },
          [](const UnsupportedVersion& e) {
            return fmt::format("UnsupportedVersion({})", e.version);
          },
          [](const InvalidNamespace& e) {
            return fmt::format("InvalidNamespace({:?})", e.message);
          },
          [](const Corruption& e) { return fmt::format("Corruption({:?})", e.message); },
          [](const DecompressionFailed& e) {
            return fmt::format("DecompressionFailed({})", e.file_id);
          },
          [](const PathError& e) {
            // The path goes in unconverted, unlike in message(), because {:?} escapes what it
            // cannot print.
            return fmt::format("PathError {{ path: {:?}, source: {} }}", e.path, e.source.debug());
          },
          [](const Other& e) { return fmt::format("Other({:?})", e.message); },
      },
      v_);
}

}  // namespace quillmoor::dat
