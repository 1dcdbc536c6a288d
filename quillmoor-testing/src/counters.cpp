// Counting behind the library's Env seam, and a replaced global operator new. AddressSanitizer owns
// operator new itself (and pairs it with its own delete across shared libraries), so under it
// nothing is replaced and the tracker reports itself unsupported.
#ifndef _WIN32
#include <dlfcn.h>
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "quillmoor_testing/counters.h"

#include "system/env.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUILLMOOR_TESTING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMOOR_TESTING_ASAN 1
#endif
#endif
#ifndef QUILLMOOR_TESTING_ASAN
#define QUILLMOOR_TESTING_ASAN 0
#endif

namespace {

std::atomic<std::size_t> g_largest_new{0};
#ifndef _WIN32
std::atomic<std::uint64_t> g_threads_started{0};
std::atomic<int> g_thread_refusals{0};
#endif

void note_largest(std::atomic<std::size_t>& largest, std::size_t n) noexcept {
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}

// Relaxed: the counts are only compared after the calls that made them returned.
class CountingEnv final : public quillmoor::dat::Env {
 public:
  ssize_t pread(int fd, void* out, std::size_t n, std::uint64_t offset) noexcept override {
    preads.fetch_add(1, std::memory_order_relaxed);
    const ssize_t got = Env::pread(fd, out, n, offset);
    if (got > 0) bytes_read.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    return got;
  }
  int fstat(int fd, struct stat* st) noexcept override {
    fstats.fetch_add(1, std::memory_order_relaxed);
    return Env::fstat(fd, st);
  }
  void* allocate(std::size_t size, std::size_t fill) noexcept override {
    note_largest(largest_buffer, size);
    return Env::allocate(size, fill);
  }

  std::atomic<std::uint64_t> preads{0};  // retries included
  std::atomic<std::uint64_t> bytes_read{0};
  std::atomic<std::uint64_t> fstats{0};
  std::atomic<std::size_t> largest_buffer{0};
};

// Installed at first use and kept for the rest of the process, so counters may nest.
CountingEnv& counting_env() {
  static CountingEnv env;
  static const bool installed = (quillmoor::dat::set_env(&env), true);
  (void)installed;
  return env;
}

}  // namespace

#ifndef _WIN32
// Found first by the dynamic linker, before the C library's (or a sanitizer's) which it calls.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  g_threads_started.fetch_add(1, std::memory_order_relaxed);
  if (g_thread_refusals.load(std::memory_order_relaxed) > 0) return EAGAIN;
  return next(thread, attr, start, arg);
}
#endif

#if !QUILLMOOR_TESTING_ASAN
namespace {
void* allocate(std::size_t n) {
  note_largest(g_largest_new, n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace quillmoor::testing {

IoCounter::IoCounter() {
  const CountingEnv& env = counting_env();
  preads_ = env.preads.load(std::memory_order_relaxed);
  bytes_read_ = env.bytes_read.load(std::memory_order_relaxed);
  fstats_ = env.fstats.load(std::memory_order_relaxed);
}
std::uint64_t IoCounter::preads() const {
  return counting_env().preads.load(std::memory_order_relaxed) - preads_;
}
std::uint64_t IoCounter::fstats() const {
  return counting_env().fstats.load(std::memory_order_relaxed) - fstats_;
}
std::uint64_t IoCounter::bytes_read() const {
  return counting_env().bytes_read.load(std::memory_order_relaxed) - bytes_read_;
}

// Windows has no dynamic linker to put pthread_create behind: no thread counter or refusal there.
#ifndef _WIN32
ThreadRefusal::ThreadRefusal() { g_thread_refusals.fetch_add(1, std::memory_order_relaxed); }
ThreadRefusal::~ThreadRefusal() { g_thread_refusals.fetch_sub(1, std::memory_order_relaxed); }

ThreadCounter::ThreadCounter() : started_(g_threads_started.load(std::memory_order_relaxed)) {}
std::uint64_t ThreadCounter::started() const {
  return g_threads_started.load(std::memory_order_relaxed) - started_;
}
#endif

LargestAllocation::LargestAllocation() {
  g_largest_new.store(0, std::memory_order_relaxed);
  counting_env().largest_buffer.store(0, std::memory_order_relaxed);
}
// Byte buffers bypass operator new (large ones are mapped directly), so they are counted apart.
std::size_t LargestAllocation::bytes() const {
  return std::max(g_largest_new.load(std::memory_order_relaxed),
                  counting_env().largest_buffer.load(std::memory_order_relaxed));
}
namespace {

// A "Vm...: N kB" line of /proc/self/status, in bytes; 0 when absent.
std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() &&
        line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

}  // namespace

ResidentPeak::ResidentPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";  // resets VmHWM to the current resident size
  clear.close();
  supported_ = static_cast<bool>(clear) && status_bytes("VmHWM") != 0;
  start_ = status_bytes("VmRSS");
}

std::size_t ResidentPeak::growth() const {
  const std::size_t peak = status_bytes("VmHWM");
  return peak > start_ ? peak - start_ : 0;
}

bool LargestAllocation::supported() noexcept {
#if QUILLMOOR_TESTING_ASAN
  return false;
#else
  return true;
#endif
}

}  // namespace quillmoor::testing
