/*
 * Lists the names in a folder one at a time, in the order the system gives them, which is not
 * sorted. The open directory stream is owned by a hidden struct and closed exactly once, by
 * close() or by the destructor.
 */
#include "quillmoor_dat/folder_listing.h"

#include <dirent.h>

#include <cerrno>
#include <string_view>

namespace quillmoor::dat {

struct FolderListing::Open {
  explicit Open(DIR* d) noexcept : dir(d) {}
  ~Open() { ::closedir(dir); }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  DIR* dir;
};

FolderListing::FolderListing(std::unique_ptr<Open> open) noexcept : open_(std::move(open)) {}
// Defaulted here, where Open is complete, because deleting through the unique_ptr needs its
// destructor.
FolderListing::FolderListing(FolderListing&&) noexcept = default;
FolderListing& FolderListing::operator=(FolderListing&&) noexcept = default;
FolderListing::~FolderListing() = default;

tl::expected<FolderListing, IoError> FolderListing::open(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return tl::make_unexpected(IoError::from_errno(errno));
  return FolderListing(std::make_unique<Open>(dir));
}

tl::expected<std::optional<std::string>, IoError> FolderListing::next() {
  // A closed or moved-from listing reads as one that has ended.
  if (!open_) return std::nullopt;
  for (;;) {
    errno = 0;  // the end of the listing leaves it alone
    const dirent* entry = ::readdir(open_->dir);
    if (entry == nullptr) {
      if (errno == 0) return std::nullopt;
      return tl::make_unexpected(IoError::from_errno(errno));
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Copied, because the next readdir may overwrite the entry.
    return std::string(name);
  }
}

void FolderListing::close() noexcept { open_.reset(); }

}  // namespace quillmoor::dat
