// An owned run of bytes whose storage is not zero-filled when made.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace quillmoor::dat {

// Move-only. for_overwrite() leaves the bytes indeterminate: the caller fills them (a read or a
// decompression) before anyone looks. set_size() only shrinks, after a producer wrote fewer bytes.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  // Throws std::bad_alloc like new.
  static ByteBuffer for_overwrite(std::size_t size);
  static ByteBuffer copy_of(std::span<const std::byte> bytes);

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
    void operator()(std::byte* p) const noexcept;
  };
  std::unique_ptr<std::byte, Release> data_;
  std::size_t size_ = 0;
};

inline ByteBuffer ByteBuffer::copy_of(std::span<const std::byte> bytes) {
  ByteBuffer b = for_overwrite(bytes.size());
  if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
  return b;
}

}  // namespace quillmoor::dat
