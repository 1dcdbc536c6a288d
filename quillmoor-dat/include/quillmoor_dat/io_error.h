// I/O error value shared by the archive reader and the binary record reader.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quillmoor::dat {

enum class IoErrorKind {
  Os,             // carries an errno value
  UnexpectedEof,  // a read ran out of data
  InvalidInput,   // a seek would leave the representable range
  Other,
};

// Either an operating-system error number or a fixed message of our own. Plain owned data.
class IoError {
 public:
  static IoError from_errno(int code);
  // "failed to fill whole buffer"
  static IoError unexpected_eof();
  // "invalid seek to a negative or overflowing position"
  static IoError invalid_seek();
  static IoError other(std::string message);

  // The errno value for kind Os, otherwise nothing.
  std::optional<int> os_code() const noexcept;
  // EMFILE, ENFILE or ENOMEM: the process or the system ran out of descriptors or memory. Such an
  // error says nothing about the file being opened or read.
  bool is_resource_exhaustion() const noexcept;
  // "{description} (os error N)" for an OS error, otherwise the message itself.
  std::string message() const;
  std::string debug() const;

 private:
  // One constructor per alternative: moving a whole variant in trips g++ 12's
  // -Wmaybe-uninitialized under the sanitizers.
  IoError(IoErrorKind kind, int code) : kind_(kind), payload_(std::in_place_index<0>, code) {}
  IoError(IoErrorKind kind, std::string message)
      : kind_(kind), payload_(std::in_place_index<1>, std::move(message)) {}
  IoErrorKind kind_;
  std::variant<int, std::string> payload_;
};

}  // namespace quillmoor::dat
