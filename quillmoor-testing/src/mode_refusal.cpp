/*
 * Makes fchmod fail with a chosen error number while a ModeRefusal lives, by swapping in an Env
 * and restoring the old one at the end.
 */
#include "quillmoor_testing/mode_refusal.h"

#include <fcntl.h>

#include <cerrno>

#include "system/env.h"

namespace quillmoor::testing {
namespace {

class NoModesEnv final : public dat::Env {
 public:
  NoModesEnv(int error, bool unnamed_files) : error_(error), unnamed_files_(unnamed_files) {}

  int openat(int dir, const char* path, int flags, mode_t mode) noexcept override {
    // O_TMPFILE shares a bit with O_DIRECTORY, so the whole mask is compared; a plain directory
    // open still goes through.
    if (!unnamed_files_ && (flags & O_TMPFILE) == O_TMPFILE) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return Env::openat(dir, path, flags, mode);
  }
  int fchmod(int, mode_t) noexcept override {
    errno = error_;
    return -1;
  }

 private:
  int error_;
  bool unnamed_files_;
};

}  // namespace

ModeRefusal::ModeRefusal(int error, bool unnamed_files)
    : env_(std::make_unique<NoModesEnv>(error, unnamed_files)),
      previous_(dat::set_env(env_.get())) {}

ModeRefusal::~ModeRefusal() { dat::set_env(previous_); }

}  // namespace quillmoor::testing
