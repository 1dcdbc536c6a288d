#include "quillmoor_dat/cores.h"

#include <sched.h>

#include <gtest/gtest.h>

namespace quillmoor::dat {
namespace {

// A process pinned to one CPU (taskset -c 0) must see one core, whatever the machine has.
TEST(AvailableCores, FollowsTheAffinityMaskNotTheMachine) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  const int first = [&saved] {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &saved)) return cpu;
    return -1;
  }();
  ASSERT_GE(first, 0);

  EXPECT_EQ(available_cores(), static_cast<unsigned>(CPU_COUNT(&saved)));
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = available_cores();
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
}

// Moving off a CPU must leave the thread free to run anywhere it could before, whether or not it
// could move at all.
TEST(MoveOffCpu, LeavesTheAffinityMaskAsItWas) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  for (const int cpu : {::sched_getcpu(), -1, CPU_SETSIZE - 1}) {
    move_off_cpu(::pthread_self(), cpu);
    cpu_set_t now;
    ASSERT_EQ(::sched_getaffinity(0, sizeof now, &now), 0);
    EXPECT_TRUE(CPU_EQUAL(&now, &saved)) << "cpu " << cpu;
  }
}

}  // namespace
}  // namespace quillmoor::dat
