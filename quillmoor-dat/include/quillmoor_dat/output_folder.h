// A folder that files are written beneath by paths made from data, such as an archive's namespace
// labels: no such path leaves the folder, and no symbolic link inside it is followed.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/io_error.h"
#include "quillmoor_dat/replace_file.h"

namespace quillmoor::dat {

class OutputFolder {
 public:
  // The folder `path` names, as the user gave it (links followed), made with its parents when
  // missing.
  [[nodiscard]] static tl::expected<OutputFolder, IoError> open(const std::string& path);

  // A replacement for `relative`: '/'-separated parts, none of them empty, "." or "..". The folders
  // on the way are made as needed; one that is a symbolic link, or not a folder, is an error that
  // names it. Whatever stands at the file's own name is replaced, a link itself included.
  [[nodiscard]] tl::expected<FileReplacement, IoError> replace(std::string_view relative);

 private:
  OutputFolder(std::string path, FileDescriptor root)
      : path_(std::move(path)), root_(std::move(root)) {}
  [[nodiscard]] tl::expected<int, IoError> folder_for(std::string_view relative_folder);

  std::string path_;  // as given, for messages
  FileDescriptor root_;
  // The folder of the last file: entries come grouped by namespace, so most share the one before.
  std::string last_relative_;
  FileDescriptor last_;
};

}  // namespace quillmoor::dat
