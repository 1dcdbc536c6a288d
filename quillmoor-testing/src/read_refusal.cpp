/*
 * Makes positional reads fail from a chosen offset on while a ReadRefusal lives, by swapping in an
 * Env and restoring the old one before deleting it.
 */
#include "quillmoor_testing/read_refusal.h"

#include <cerrno>

#include "system/env.h"

namespace quillmoor::testing {
namespace {

class RefusingEnv final : public dat::Env {
 public:
  RefusingEnv(std::uint64_t from, int error) : from_(from), error_(error) {}

  ssize_t pread(int fd, void* out, std::size_t n, std::uint64_t offset) noexcept override {
    // Only the start counts: with from_ at 100, a read of 10 bytes at 95 goes through whole.
    if (offset < from_) return Env::pread(fd, out, n, offset);
    errno = error_;
    return -1;
  }

 private:
  std::uint64_t from_;
  int error_;
};

RefusingEnv* g_current = nullptr;

}  // namespace

ReadRefusal::ReadRefusal(std::uint64_t from, int error) {
  g_current = new RefusingEnv(from, error);
  previous_ = dat::set_env(g_current);
}

ReadRefusal::~ReadRefusal() {
  dat::set_env(previous_);
  delete g_current;
  g_current = nullptr;
}

}  // namespace quillmoor::testing
