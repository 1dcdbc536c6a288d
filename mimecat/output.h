// Buffered writing to standard output, and best-effort writes to standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/io_error.h"

namespace mimecat {

// Collects output in one 64 KiB buffer and writes it when full and at flush(). The first write
// error sticks: later output is dropped, so a caller can stop at its next check of failed().
// The descriptor is not owned. Nothing is written by the destructor; call flush().
class OutputWriter {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  explicit OutputWriter(quillmoor::dat::NativeFile fd);
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  void write(std::string_view text);
  // write() of each part in turn, with one room check for all of them: a listing row.
  void write_all(std::initializer_list<std::string_view> parts);
  void write_decimal(std::uint64_t value);
  bool failed() const noexcept { return error_.has_value() || stopped_; }
  // Writes out what is buffered, after asking the gate if there is one; the first error of this
  // writer, if any.
  [[nodiscard]] tl::expected<void, quillmoor::dat::IoError> flush();

  quillmoor::dat::NativeFile fd() const noexcept { return fd_; }
  // Asked before each write to the descriptor, for writers that share it and take turns: false
  // stops this writer as an error would, dropping its output, but without an error of its own.
  // Null, the default, asks nothing; setting it clears a stop.
  void set_gate(const std::function<bool()>* gate) noexcept;
  // Takes `other`'s error when this writer has none: the first error of writers that took turns.
  void take_error_of(OutputWriter& other);

 private:
  void write_out(const char* data, std::size_t size);

  quillmoor::dat::NativeFile fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::optional<quillmoor::dat::IoError> error_;
  const std::function<bool()>* gate_ = nullptr;
  bool stopped_ = false;
};

// Writes all of `text` to `fd`, retrying interrupted and short writes; failures are ignored,
// since there is nowhere left to report them (standard error).
void write_best_effort(quillmoor::dat::NativeFile fd, std::string_view text) noexcept;

}  // namespace mimecat
