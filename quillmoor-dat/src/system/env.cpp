// The system environment: pread, fstat, the calls that put a file in place, and malloc or an
// anonymous mapping for buffers.
#include "system/env.h"

#include <fcntl.h>
#include <stdio.h>  // renameat
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace quillmoor::dat {
namespace {

// Smaller buffers come from malloc. Larger ones are mapped: they go back to the system whole, and
// their pages can be committed in one call instead of one page fault per 4 KiB, which on some
// virtual machines costs more than filling the page.
constexpr std::size_t kMapAtLeast = std::size_t{1} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;

constexpr std::size_t round_up(std::size_t n, std::size_t unit) noexcept {
  return (n + unit - 1) & ~(unit - 1);
}

// What allocate() maps for `size` bytes, and so what release() unmaps.
constexpr std::size_t mapped_length(std::size_t size) noexcept {
  return size >= kHugePage ? round_up(size, kHugePage) : size;
}

Env g_system;
std::atomic<Env*> g_installed{nullptr};

}  // namespace

ssize_t Env::pread(int fd, void* out, std::size_t n, std::uint64_t offset) noexcept {
  return ::pread(fd, out, n, static_cast<off_t>(offset));
}

int Env::fstat(int fd, struct stat* st) noexcept { return ::fstat(fd, st); }

int Env::openat(int dir, const char* path, int flags, mode_t mode) noexcept {
  return ::openat(dir, path, flags, mode);
}

int Env::fsync(int fd) noexcept { return ::fsync(fd); }

int Env::linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  return ::linkat(from_dir, from, to_dir, to, flags);
}

int Env::renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  return ::renameat(from_dir, from, to_dir, to);
}

int Env::fchmod(int fd, mode_t mode) noexcept { return ::fchmod(fd, mode); }

void* Env::map_anonymous(std::size_t size) noexcept {
  // No swap reserved: a buffer sized by an upper bound must not be refused for the part it never
  // writes.
  return ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                -1, 0);
}

int Env::advise(void* p, std::size_t size, int advice) noexcept {
  return ::madvise(p, size, advice);
}

void* Env::allocate(std::size_t size, std::size_t fill) noexcept {
  if (size < kMapAtLeast) return std::malloc(size);
  const std::size_t length = mapped_length(size);
  if (length < size || length > SIZE_MAX - kHugePage) {
    errno = ENOMEM;
    return nullptr;
  }
  char* p = nullptr;
  if (size >= kHugePage) {
    // Aligned to 2 MiB, so that every 2 MiB of the buffer can be one huge page: an unaligned
    // mapping gets small pages at both ends, and its first touches cost many times more.
    void* raw = map_anonymous(length + kHugePage);
    if (raw == MAP_FAILED) return nullptr;
    char* const start = static_cast<char*>(raw);
    p = reinterpret_cast<char*>(round_up(reinterpret_cast<std::uintptr_t>(start), kHugePage));
    if (p != start) ::munmap(start, static_cast<std::size_t>(p - start));
    const std::size_t tail = static_cast<std::size_t>(start + length + kHugePage - (p + length));
    if (tail != 0) ::munmap(p + length, tail);
    // Refused (no transparent huge pages here): small pages, the same bytes.
    (void)advise(p, length, MADV_HUGEPAGE);
  } else {
    void* raw = map_anonymous(length);
    if (raw == MAP_FAILED) return nullptr;
    p = static_cast<char*>(raw);
  }
  // Committed after the advice, so that the commit takes huge pages where it can. Only a kernel
  // that cannot do it refuses (EINVAL): the pages then come on first touch. Out of memory is a
  // failure here rather than a process killed on a later touch.
  if (fill != 0 && advise(p, round_up(std::min(fill, size), kPage), MADV_POPULATE_WRITE) != 0 &&
      errno == ENOMEM) {
    ::munmap(p, length);
    errno = ENOMEM;
    return nullptr;
  }
  return p;
}

void Env::release(void* p, std::size_t size) noexcept {
  if (size < kMapAtLeast) {
    std::free(p);
  } else {
    ::munmap(p, mapped_length(size));
  }
}

Env& env() noexcept {
  Env* installed = g_installed.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : g_system;
}

Env* set_env(Env* replacement) noexcept {
  return g_installed.exchange(replacement, std::memory_order_acq_rel);
}

}  // namespace quillmoor::dat
