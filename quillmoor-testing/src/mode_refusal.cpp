#include "quillmoor_testing/mode_refusal.h"

#include <fcntl.h>

#include <cerrno>

#include "system/env.h"

namespace quillmoor::testing {
namespace {

class NoModesEnv final : public dat::Env {
 public:
  explicit NoModesEnv(int error) : error_(error) {}

  int openat(int dir, const char* path, int flags, mode_t mode) noexcept override {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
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
};

}  // namespace

ModeRefusal::ModeRefusal(int error)
    : env_(std::make_unique<NoModesEnv>(error)), previous_(dat::set_env(env_.get())) {}

ModeRefusal::~ModeRefusal() { dat::set_env(previous_); }

}  // namespace quillmoor::testing
