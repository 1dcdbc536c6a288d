// A file system that keeps no modes, for tests of writing there.
#pragma once

#include <memory>

namespace quillmoor::dat {
class Env;
}

namespace quillmoor::testing {

// For its life, files are written as on vfat through FUSE: every fchmod refused with `error`, and
// unless `unnamed_files` no O_TMPFILE (EOPNOTSUPP), so under temporary names. Not nestable.
class ModeRefusal {
 public:
  explicit ModeRefusal(int error, bool unnamed_files = false);
  ~ModeRefusal();
  ModeRefusal(const ModeRefusal&) = delete;
  ModeRefusal& operator=(const ModeRefusal&) = delete;

 private:
  std::unique_ptr<dat::Env> env_;
  dat::Env* previous_;
};

}  // namespace quillmoor::testing
