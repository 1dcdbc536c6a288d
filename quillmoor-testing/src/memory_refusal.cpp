/*
 * Makes one kind of memory request fail while a MemoryRefusal lives, and counts the failures. The
 * constructor puts a RefusingEnv in place of the library's current Env and the destructor puts the
 * old one back. Requests of other kinds fall through to the base Env.
 */
#include "quillmoor_testing/memory_refusal.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>

#include "system/env.h"

namespace quillmoor::testing {
namespace {

constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE, which older headers lack

class RefusingEnv final : public dat::Env {
 public:
  explicit RefusingEnv(MemoryRefusal::What what) : what_(what) {}

  void* map_anonymous(std::size_t size) noexcept override {
    if (what_ != MemoryRefusal::What::Mapping) return Env::map_anonymous(size);
    refused_.fetch_add(1, std::memory_order_relaxed);
    errno = ENOMEM;
    return MAP_FAILED;
  }
  int advise(void* p, std::size_t size, int advice) noexcept override {
    if (what_ == MemoryRefusal::What::Advice) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      errno = EINVAL;  // what a kernel without the feature says
      return -1;
    }
    // Only the populate advice fails here, so in this mode the mapping itself and other advice
    // still succeed.
    if (what_ == MemoryRefusal::What::Commit && advice == kPopulateWrite) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      errno = ENOMEM;
      return -1;
    }
    return Env::advise(p, size, advice);
  }

  std::size_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

 private:
  MemoryRefusal::What what_;
  std::atomic<std::size_t> refused_{0};
};

// One at a time: MemoryRefusal is not nestable.
RefusingEnv* g_current = nullptr;

}  // namespace

MemoryRefusal::MemoryRefusal(What what) {
  g_current = new RefusingEnv(what);
  previous_ = dat::set_env(g_current);
}

MemoryRefusal::~MemoryRefusal() {
  // The old Env goes back before the delete, so the library is not left pointing at a freed
  // object.
  dat::set_env(previous_);
  delete g_current;
  g_current = nullptr;
}

std::size_t MemoryRefusal::refused() const noexcept { return g_current->refused(); }

}  // namespace quillmoor::testing
