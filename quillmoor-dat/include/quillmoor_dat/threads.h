// Threads: a pool of workers, and a helper started beside the caller. The system may refuse a
// thread at any time (a thread limit, ulimit -v): both then leave the work to the caller's thread,
// and what a task throws (out of memory) reaches the caller, never past its thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace quillmoor::dat {

// Tasks run on up to `threads` threads, each told which worker runs it (0 .. threads() - 1), so
// that it can keep buffers or contexts per worker. With one thread, or when none can be started,
// each task runs on the caller's thread at once, as worker 0. A task that throws ends the run:
// the tasks after it are dropped unrun, and wait() throws it on the caller's thread.
class WorkerPool {
 public:
  // How many tasks may wait for a worker before run() blocks a fast producer.
  enum class Backlog { TwiceTheThreads, Unbounded };

  explicit WorkerPool(unsigned threads, Backlog backlog = Backlog::TwiceTheThreads);
  ~WorkerPool() { join(); }  // runs what still waits, as wait() does
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The workers, at least 1.
  unsigned threads() const noexcept { return threads_count_; }
  // Whether tasks run on the caller's thread as they are given.
  bool on_caller() const noexcept { return threads_.empty(); }
  void run(std::function<void(unsigned worker)> task);
  // Whether a task has thrown: what is still given to run() is dropped.
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  // Drops the tasks still waiting, for a run given up; those running finish.
  void cancel() noexcept;
  // Every task run; the threads end. Throws what a task threw.
  void wait();

 private:
  void work(unsigned worker);
  void join() noexcept;

  unsigned threads_count_;
  std::size_t backlog_;
  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::deque<std::function<void(unsigned)>> queue_;
  bool stopping_ = false;
  std::atomic<bool> failed_{false};
  std::exception_ptr thrown_;  // the first task's that threw
  std::vector<std::thread> threads_;
};

// One task on a second thread beside the caller's, which does its own share meanwhile. When no
// thread can be had, start() says so and the caller does all the work inline, on its own thread.
class HelperThread {
 public:
  enum class Place {
    Anywhere,
    // Moved off the caller's CPU once started (see move_off_cpu): for two threads that wake each
    // other, which the scheduler would often leave sharing one CPU.
    OffThisCpu,
  };

  HelperThread() = default;
  // Asks the task to stop and waits for it; what it threw is dropped (join() reports it).
  ~HelperThread() = default;
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  // Starts `task`; false, with `task` not run, when no thread could be started.
  [[nodiscard]] bool start(std::function<void(std::stop_token)> task,
                           Place place = Place::Anywhere);
  // The task's stop_token says so from now on: its outcome no longer matters.
  void request_stop() noexcept { thread_.request_stop(); }
  // Waits for the task to end and throws what it threw, here.
  void join();

 private:
  std::exception_ptr thrown_;
  std::jthread thread_;  // last: joined before what it writes goes
};

}  // namespace quillmoor::dat
