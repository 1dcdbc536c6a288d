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

#include "quillmoor_dat/io_error.h"

namespace mimecat {

// Collects output in one buffer (64 KiB unless told) and writes it when full and at flush(). The
// first write error sticks: later output is dropped, so a caller can stop at its next check of
// failed(). The descriptor is not owned. Nothing is written by the destructor; call flush().
class OutputWriter {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  explicit OutputWriter(int fd, std::size_t buffer_size = kBufferSize);
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  void write(std::string_view text);
  // write() of each part in turn, with one room check for all of them: a listing row.
  void write_all(std::initializer_list<std::string_view> parts);
  void write_decimal(std::uint64_t value);
  // True after a write error, or once a gate has said no.
  bool failed() const noexcept { return error_.has_value() || closed_; }
  // Writes out what is buffered; the first error of this writer, if any.
  [[nodiscard]] tl::expected<void, quillmoor::dat::IoError> flush();

  // For writers that share a descriptor and take turns: `gate` runs once, before this writer next
  // writes to it, and waits there for its turn. When it returns false the turn never comes: what
  // is buffered is dropped, and so is all later output, without an error.
  void gate_next_write(std::function<bool()> gate) { gate_ = std::move(gate); }
  int descriptor() const noexcept { return fd_; }
  // Drops what is buffered, unwritten.
  void discard() noexcept { used_ = 0; }
  // Takes on `other`'s first write error when this writer has none.
  void adopt_error(const OutputWriter& other);

 private:
  void write_out(const char* data, std::size_t size);

  int fd_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::optional<quillmoor::dat::IoError> error_;
  std::function<bool()> gate_;
  bool closed_ = false;
};

// Writes all of `text` to `fd`, retrying interrupted and short writes; failures are ignored,
// since there is nowhere left to report them (standard error).
void write_best_effort(int fd, std::string_view text) noexcept;

}  // namespace mimecat
