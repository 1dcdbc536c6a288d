#include "quillmoor_dat/threads.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "quillmoor_dat/cores.h"

namespace quillmoor::dat {

WorkerPool::WorkerPool(unsigned threads, Backlog backlog)
    : threads_count_(threads == 0 ? 1 : threads) {
  if (threads_count_ > 1) {
    threads_.reserve(threads_count_);
    for (unsigned i = 0; i < threads_count_; ++i) {
      // Fewer threads than asked, or none: the work runs on those, or on the caller's thread.
      try {
        threads_.emplace_back([this, i] { work(i); });
      } catch (const std::exception&) {  // system_error, or bad_alloc for the thread's state
        break;
      }
    }
    threads_count_ = std::max<unsigned>(1, static_cast<unsigned>(threads_.size()));
  }
  backlog_ = backlog == Backlog::Unbounded ? std::numeric_limits<std::size_t>::max()
                                           : 2 * std::size_t{threads_count_};
}

void WorkerPool::run(std::function<void(unsigned worker)> task) {
  if (threads_.empty()) {
    task(0);
    return;
  }
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return queue_.size() < backlog_; });
  queue_.push_back(std::move(task));
  work_.notify_one();
}

void WorkerPool::cancel() noexcept {
  std::deque<std::function<void(unsigned)>> dropped;
  {
    const std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
  room_.notify_all();
}

void WorkerPool::wait() {
  join();
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
}

void WorkerPool::join() noexcept {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void WorkerPool::work(unsigned worker) {
  for (;;) {
    std::function<void(unsigned)> task;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    room_.notify_one();
    if (failed()) continue;  // dropped: the run ends with what was thrown
    // Escaping a thread, it would abort the process; a formatted message may need memory there.
    try {
      task(worker);
    } catch (...) {
      const std::lock_guard lock(mutex_);
      if (!thrown_) thrown_ = std::current_exception();
      failed_.store(true, std::memory_order_release);
    }
  }
}

bool HelperThread::start(std::function<void(std::stop_token)> task, Place place) {
  try {
    thread_ = std::jthread([this, task = std::move(task)](std::stop_token stop) {
      try {
        task(std::move(stop));
      } catch (...) {
        thrown_ = std::current_exception();
      }
    });
  } catch (const std::exception&) {  // system_error, or bad_alloc for the thread's state
    return false;
  }
  if (place == Place::OffThisCpu) move_off_cpu(thread_.native_handle(), current_cpu());
  return true;
}

void HelperThread::join() {
  if (thread_.joinable()) thread_.join();
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
}

}  // namespace quillmoor::dat
