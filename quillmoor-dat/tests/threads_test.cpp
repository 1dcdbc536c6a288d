#include "quillmoor_dat/threads.h"

#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillmoor_testing/counters.h"

namespace quillmoor::dat {
namespace {

// Every task runs once, on a worker whose index is its own for the run: two tasks never share a
// worker's buffers at once. Refused threads leave every task to the caller's thread, as worker 0.
TEST(WorkerPool, EachTaskRunsOnceOnAWorkerOfItsOwn) {
  struct Case {
    unsigned threads;
    bool refused;
  } const cases[] = {{1, false}, {4, false}, {4, true}};
  for (const Case& c : cases) {
    std::optional<testing::ThreadRefusal> refusal;
    if (c.refused) refusal.emplace();
    WorkerPool pool(c.threads);
    const bool expect_caller = c.threads == 1 || c.refused;
    EXPECT_EQ(pool.on_caller(), expect_caller) << c.threads;
    if (expect_caller) {
      EXPECT_EQ(pool.threads(), 1U);
    }

    std::vector<std::atomic<bool>> busy(pool.threads());
    std::vector<std::atomic<int>> ran(200);
    std::atomic<bool> shared{false}, off_caller{false};
    const auto caller = std::this_thread::get_id();
    for (std::size_t i = 0; i < ran.size(); ++i) {
      pool.run([&, i](unsigned worker) {
        ASSERT_LT(worker, busy.size());
        if (busy[worker].exchange(true)) shared = true;
        if (std::this_thread::get_id() != caller) off_caller = true;
        ++ran[i];
        busy[worker] = false;
      });
    }
    pool.wait();
    for (std::size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], 1) << c.threads << " task " << i;
    EXPECT_FALSE(shared) << c.threads;
    if (expect_caller) {
      EXPECT_FALSE(off_caller) << c.threads;
    }
  }
}

// A task that throws (out of memory as it formats its error) ends nothing but the run: the tasks
// after it are dropped, and the caller gets what it threw once the threads are done.
TEST(WorkerPool, WhatATaskThrowsReachesTheCaller) {
  for (const unsigned threads : {1U, 2U, 4U}) {
    std::atomic<int> ran{0};
    bool thrown = false;
    {
      WorkerPool pool(threads);
      try {
        for (int i = 0; i < 1000 && !pool.failed(); ++i) {
          pool.run([&ran, i](unsigned) {
            if (i == 3) throw std::bad_alloc();
            ++ran;
          });
        }
        pool.wait();
      } catch (const std::bad_alloc&) {
        thrown = true;
      }
    }
    EXPECT_TRUE(thrown) << threads;
    EXPECT_LT(ran.load(), 999) << threads;
  }
}

// A run given up drops what waits, and the pool's end does not wait for it.
TEST(WorkerPool, CancelDropsTheWaitingTasks) {
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<int> ran{0};
  WorkerPool pool(2, WorkerPool::Backlog::Unbounded);
  ASSERT_FALSE(pool.on_caller());
  for (int i = 0; i < 100; ++i) {
    pool.run([&](unsigned) {
      const std::lock_guard wait_for_the_gate(gate);
      ++ran;
    });
  }
  pool.cancel();
  held.unlock();
  pool.wait();
  EXPECT_LE(ran.load(), 2);  // at most the ones the workers had taken
}

TEST(HelperThread, RunsBesideTheCallerAndGivesBackWhatItThrew) {
  for (const auto place : {HelperThread::Place::Anywhere, HelperThread::Place::OffThisCpu}) {
    HelperThread helper;
    std::thread::id ran_on;
    ASSERT_TRUE(helper.start([&](std::stop_token) { ran_on = std::this_thread::get_id(); }, place));
    helper.join();
    EXPECT_NE(ran_on, std::this_thread::get_id());

    ASSERT_TRUE(helper.start([](std::stop_token) { throw std::bad_alloc(); }, place));
    EXPECT_THROW(helper.join(), std::bad_alloc);
    EXPECT_NO_THROW(helper.join());  // thrown once
  }
}

// No thread to be had: the task is not run, and the caller knows to do the work itself.
TEST(HelperThread, ARefusedThreadLeavesTheWorkToTheCaller) {
  const testing::ThreadRefusal refusal;
  HelperThread helper;
  bool ran = false;
  EXPECT_FALSE(helper.start([&](std::stop_token) { ran = true; }));
  EXPECT_NO_THROW(helper.join());
  EXPECT_FALSE(ran);
}

// Its end, on any way out of the caller, stops the task and waits for it.
TEST(HelperThread, ItsEndStopsTheTaskAndWaits) {
  std::atomic<bool> ended{false};
  {
    HelperThread helper;
    ASSERT_TRUE(helper.start([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      ended = true;
    }));
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace quillmoor::dat
