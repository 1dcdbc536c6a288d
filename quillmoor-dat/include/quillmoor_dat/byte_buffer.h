// An owned run of bytes whose storage is not zero-filled when made.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

// Move-only. for_overwrite() leaves the bytes indeterminate: the caller fills them (a read or a
// decompression) before anyone looks. set_size() only shrinks, after a producer wrote fewer bytes.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  // The library's one way to room for bytes sized by file data: running out of memory is the
  // system's ENOMEM as an error value. The caller writes all `size` bytes at once.
  [[nodiscard]] static tl::expected<ByteBuffer, IoError> for_overwrite(std::size_t size);
  // As above, for a size that is only an upper bound: the first `fill` bytes are committed at once,
  // the rest only as the producer writes them.
  [[nodiscard]] static tl::expected<ByteBuffer, IoError> for_overwrite(std::size_t size,
                                                                       std::size_t fill);
  // An empty buffer meant to be filled again and again (reuse_for_overwrite): its room is plain
  // heap memory, without the huge-page advice that pays off only for one large buffer.
  static ByteBuffer reusable() noexcept;
  // Makes this buffer `size` bytes long for the caller to overwrite, keeping its room when that is
  // enough (a buffer reused for many entries touches fresh memory only for the largest), else new
  // room as for_overwrite(size, fill), or from the heap for a reusable() buffer.
  [[nodiscard]] tl::expected<void, IoError> reuse_for_overwrite(std::size_t size, std::size_t fill);
  // A copy of bytes the caller already holds.
  [[nodiscard]] static tl::expected<ByteBuffer, IoError> copy_of(std::span<const std::byte> bytes);

  std::byte* data() noexcept { return data_.get(); }
  const std::byte* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::byte> span() noexcept { return {data_.get(), size_}; }
  std::span<const std::byte> span() const noexcept { return {data_.get(), size_}; }
  std::string_view as_chars() const noexcept {
    return {reinterpret_cast<const char*>(data_.get()), size_};
  }
  void set_size(std::size_t size) noexcept {
    if (size < size_) size_ = size;
  }

 private:
  struct Release {
    std::size_t size;  // as allocated; set_size() does not change it
    bool heap;         // from malloc, not from the environment
    void operator()(std::byte* p) const noexcept;
  };
  std::unique_ptr<std::byte, Release> data_;
  std::size_t size_ = 0;
};

}  // namespace quillmoor::dat
