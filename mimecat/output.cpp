#include "output.h"

#include <cstring>

#include <fmt/format.h>

#include "quillmoor_dat/file_descriptor.h"

namespace mimecat {
namespace {

// Copies n bytes; short runs (most of a listing row's parts) without a call, with overlapping loads
// that never read outside [in, in + n).
inline void copy_part(char* out, const char* in, std::size_t n) noexcept {
  if (n >= 16) {
    std::memcpy(out, in, n);
  } else if (n >= 8) {
    char head[8], tail[8];
    std::memcpy(head, in, 8);
    std::memcpy(tail, in + n - 8, 8);
    std::memcpy(out, head, 8);
    std::memcpy(out + n - 8, tail, 8);
  } else if (n >= 4) {
    char head[4], tail[4];
    std::memcpy(head, in, 4);
    std::memcpy(tail, in + n - 4, 4);
    std::memcpy(out, head, 4);
    std::memcpy(out + n - 4, tail, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
  }
}

}  // namespace

OutputWriter::OutputWriter(quillmoor::dat::NativeFile fd)
    : fd_(fd), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

void OutputWriter::write(std::string_view text) {
  if (failed()) return;
  if (text.size() > kBufferSize - used_) {
    write_out(buffer_.get(), used_);
    used_ = 0;
    if (failed()) return;
    // Larger than the whole buffer: no point copying it through.
    if (text.size() >= kBufferSize) {
      write_out(text.data(), text.size());
      return;
    }
  }
  std::memcpy(buffer_.get() + used_, text.data(), text.size());
  used_ += text.size();
}

void OutputWriter::write_all(std::initializer_list<std::string_view> parts) {
  std::size_t total = 0;
  for (const std::string_view part : parts) total += part.size();
  if (failed() || total > kBufferSize - used_) {
    for (const std::string_view part : parts) write(part);
    return;
  }
  char* out = buffer_.get() + used_;
  for (const std::string_view part : parts) {
    copy_part(out, part.data(), part.size());
    out += part.size();
  }
  used_ += total;
}

void OutputWriter::write_decimal(std::uint64_t value) {
  const fmt::format_int digits(value);
  write(std::string_view(digits.data(), digits.size()));
}

tl::expected<void, quillmoor::dat::IoError> OutputWriter::flush() {
  // With a gate, even an empty flush waits for the writer's turn: it is the end of its share.
  if (!failed() && (used_ > 0 || gate_ != nullptr)) write_out(buffer_.get(), used_);
  used_ = 0;
  if (error_) return tl::make_unexpected(*error_);
  return {};
}

void OutputWriter::set_gate(const std::function<bool()>* gate) noexcept {
  gate_ = gate;
  stopped_ = false;
}

void OutputWriter::take_error_of(OutputWriter& other) {
  if (!error_ && other.error_) error_ = std::move(other.error_);
}

void OutputWriter::write_out(const char* data, std::size_t size) {
  if (gate_ != nullptr && !(*gate_)()) {
    stopped_ = true;
    return;
  }
  if (auto written = quillmoor::dat::write_all(fd_, std::string_view(data, size)); !written) {
    error_ = std::move(written.error());
  }
}

void write_best_effort(quillmoor::dat::NativeFile fd, std::string_view text) noexcept {
  (void)quillmoor::dat::write_all(fd, text);
}

}  // namespace mimecat
