#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace mimecat {

OutputWriter::OutputWriter(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

void OutputWriter::write(std::string_view text) {
  if (error_) return;
  if (text.size() > kBufferSize - used_) {
    write_out(buffer_.get(), used_);
    used_ = 0;
    if (error_) return;
    // Larger than the whole buffer: no point copying it through.
    if (text.size() >= kBufferSize) {
      write_out(text.data(), text.size());
      return;
    }
  }
  std::memcpy(buffer_.get() + used_, text.data(), text.size());
  used_ += text.size();
}

void OutputWriter::write_decimal(std::uint64_t value) {
  const fmt::format_int digits(value);
  write(std::string_view(digits.data(), digits.size()));
}

tl::expected<void, quillmoor::dat::IoError> OutputWriter::flush() {
  if (!error_ && used_ > 0) write_out(buffer_.get(), used_);
  used_ = 0;
  if (error_) return tl::make_unexpected(*error_);
  return {};
}

void OutputWriter::write_out(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = quillmoor::dat::IoError::from_errno(errno);
      return;
    }
    if (n == 0) {
      error_ = quillmoor::dat::IoError::other("failed to write whole buffer");
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_best_effort(int fd, std::string_view text) noexcept {
  const char* data = text.data();
  std::size_t size = text.size();
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace mimecat
