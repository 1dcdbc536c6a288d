#include "quillmoor_dat/memory_advice.h"

#include <sys/mman.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "quillmoor_testing/memory_refusal.h"

namespace quillmoor::dat {
namespace {

// The callers tell a hint not taken (go on) from memory not had (fail) by the number returned.
TEST(AdvisePages, ReturnsTheRefusalsErrorNumber) {
  constexpr std::size_t kSize = std::size_t{4} << 20;
  void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  EXPECT_EQ(advise_pages(p, kSize, PageAdvice::NoHugePages), 0);
  {
    const testing::MemoryRefusal refusing(testing::MemoryRefusal::What::Commit);
    EXPECT_EQ(advise_pages(p, kSize, PageAdvice::Commit), ENOMEM);
  }
  {
    const testing::MemoryRefusal refusing(testing::MemoryRefusal::What::Advice);
    for (const PageAdvice advice :
         {PageAdvice::HugePages, PageAdvice::NoHugePages, PageAdvice::Commit})
      EXPECT_EQ(advise_pages(p, kSize, advice), EINVAL);
  }
  ::munmap(p, kSize);
}

}  // namespace
}  // namespace quillmoor::dat
