// The names in one folder, one level deep.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "quillmoor_dat/io_error.h"

namespace quillmoor::dat {

class FolderListing {
 public:
  // The folder `path` names (raw bytes), links followed.
  [[nodiscard]] static tl::expected<FolderListing, IoError> open(const std::string& path);

  FolderListing(FolderListing&&) noexcept;
  FolderListing& operator=(FolderListing&&) noexcept;
  ~FolderListing();

  // The next name, in the system's order (callers that show names sort them), "." and ".."
  // skipped; nothing at the end. After an error the listing may go on or end.
  [[nodiscard]] tl::expected<std::optional<std::string>, IoError> next();
  // Closes the folder before the listing goes.
  void close() noexcept;

 private:
  struct Open;
  explicit FolderListing(std::unique_ptr<Open> open) noexcept;
  std::unique_ptr<Open> open_;
};

}  // namespace quillmoor::dat
