// A folder that files are written beneath by paths made from data, such as an archive's namespace
// labels: no such path leaves the folder, and no symbolic link inside it is followed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/io_error.h"
#include "quillmoor_dat/replace_file.h"

namespace quillmoor::dat {

// What open_folder_beneath does with a folder that is missing on the way.
enum class MissingFolder { Fail, Make };

// Why open_folder_beneath stopped. `relative` up to `reached` names the part that stopped it.
struct BeneathRefusal {
  enum class Reason {
    SymbolicLink,  // the part is a link, which is never followed
    NotAFolder,
    ClimbsOut,  // the part is ".."
    System,     // the part could not be opened or made: `error`
  };
  Reason reason;
  std::size_t reached;
  IoError error;  // for every reason, what the part's open reported
};

// The folder `relative` names beneath `root`, opened one part at a time with O_NOFOLLOW, so that
// neither a symbolic link nor a ".." part ever leads out of `root`; empty and "." parts are
// skipped, and an empty path gives `root` again. With MissingFolder::Make a missing folder is made
// (0777 less the umask).
[[nodiscard]] tl::expected<FileDescriptor, BeneathRefusal> open_folder_beneath(
    NativeFile root, std::string_view relative, MissingFolder missing);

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
  [[nodiscard]] tl::expected<NativeFile, IoError> folder_for(std::string_view relative_folder);

  std::string path_;  // as given, for messages
  FileDescriptor root_;
  // The folder of the last file: entries come grouped by namespace, so most share the one before.
  std::string last_relative_;
  FileDescriptor last_;
};

}  // namespace quillmoor::dat
