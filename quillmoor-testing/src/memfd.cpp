/*
 * Gives a test an open file that already holds the bytes it asks for and leaves nothing to clean
 * up: the returned descriptor owns it, and each failure on the way throws std::runtime_error.
 */
#include "quillmoor_testing/memfd.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <stdexcept>

namespace quillmoor::testing {

dat::FileDescriptor memfd_with(std::string_view bytes) {
#ifdef _WIN32
  // No memfd here: a temporary file that goes when its handle closes stands in for one.
  wchar_t folder[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  // Given 0 as its number, GetTempFileNameW creates the file to claim the name, so the open below
  // must accept an existing file: CREATE_ALWAYS does, CREATE_NEW would fail.
  if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"qmt", 0, name) == 0)
    throw std::runtime_error("cannot name a temporary file");
  dat::FileDescriptor fd(CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!fd.is_open()) throw std::runtime_error("cannot make a temporary file");
#else
  dat::FileDescriptor fd(::memfd_create("quillmoor-test", MFD_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error("memfd_create failed");
#endif
  if (!dat::write_all(fd.get(), bytes)) throw std::runtime_error("write to memfd failed");
  return fd;
}

}  // namespace quillmoor::testing
