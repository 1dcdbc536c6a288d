// Positional reads and the length query through which the archive reader reaches its file, and the
// whole-buffer writes the tools and the command use.
#include "quillmoor_dat/file_descriptor.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "system/windows/wide_text.h"
#include "system/windows/windows_error.h"

namespace quillmoor::dat {
namespace {

// One call moves at most this much: the counts the calls take are 32 bits.
constexpr std::size_t kMostPerCall = std::size_t{1} << 30;

DWORD chunk(std::size_t size) noexcept {
  return static_cast<DWORD>(std::min(size, kMostPerCall));
}

OVERLAPPED at_offset(std::uint64_t offset) noexcept {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

// A missing file, or a folder given for one, is said as on Linux: opening a folder to read fails
// here with "access denied".
IoError open_error(const std::wstring& name) {
  const DWORD code = ::GetLastError();
  if (code == ERROR_ACCESS_DENIED) {
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return IoError::from_errno(EISDIR);
    }
  }
  return IoError::from_errno(errno_from_windows(code));
}

}  // namespace

void FileDescriptor::reset(NativeFile fd) noexcept {
  if (fd_ != kNoFile && fd_ != nullptr) ::CloseHandle(fd_);
  fd_ = fd;
}

NativeFile standard_input() noexcept { return ::GetStdHandle(STD_INPUT_HANDLE); }
NativeFile standard_output() noexcept { return ::GetStdHandle(STD_OUTPUT_HANDLE); }
NativeFile standard_error() noexcept { return ::GetStdHandle(STD_ERROR_HANDLE); }

// Others may read, write and rename the file while it is open, as on Linux; Blocking has nothing
// to do here, where a name cannot be a FIFO.
tl::expected<FileDescriptor, IoError> open_for_reading(const std::string& path, Blocking) {
  auto name = native_path(path);
  if (!name) return tl::make_unexpected(std::move(name.error()));
  FileDescriptor file(::CreateFileW(name->c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_open()) return tl::make_unexpected(open_error(*name));
  return file;
}

tl::expected<std::uint64_t, IoError> file_length(const FileDescriptor& file) {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.get(), &size)) return tl::make_unexpected(last_windows_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

tl::expected<void, IoError> read_exact_at(const FileDescriptor& file, std::span<std::byte> out,
                                          std::uint64_t offset) {
  while (!out.empty()) {
    auto n = read_at(file.get(), out, offset);
    if (!n) return tl::make_unexpected(std::move(n.error()));
    if (*n == 0) return tl::make_unexpected(IoError::unexpected_eof());
    out = out.subspan(*n);
    offset += *n;
  }
  return {};
}

// The offset travels with the call, so readers on other threads may share the handle; the file's
// own position, which a read at an offset moves here, is used by nothing that reads this way.
tl::expected<std::size_t, IoError> read_at(NativeFile file, std::span<std::byte> out,
                                           std::uint64_t offset) {
  if (out.empty()) return 0;
  OVERLAPPED where = at_offset(offset);
  DWORD n = 0;
  if (!::ReadFile(file, out.data(), chunk(out.size()), &n, &where)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return tl::make_unexpected(last_windows_error());
  }
  return n;
}

tl::expected<std::size_t, IoError> read_some(NativeFile file, std::span<char> out) {
  if (out.empty()) return 0;
  DWORD n = 0;
  if (!::ReadFile(file, out.data(), chunk(out.size()), &n, nullptr)) {
    // The writer of a pipe closed its end: the end of the input, as on Linux.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return tl::make_unexpected(last_windows_error());
  }
  return n;
}

tl::expected<void, IoError> write_all(NativeFile fd, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(fd, bytes.data(), chunk(bytes.size()), &n, nullptr)) {
      return tl::make_unexpected(last_windows_error());
    }
    if (n == 0) return tl::make_unexpected(IoError::other("failed to write whole buffer"));
    bytes.remove_prefix(n);
  }
  return {};
}

tl::expected<void, IoError> write_all_at(NativeFile fd, std::string_view bytes,
                                         std::uint64_t offset) {
  while (!bytes.empty()) {
    OVERLAPPED where = at_offset(offset);
    DWORD n = 0;
    if (!::WriteFile(fd, bytes.data(), chunk(bytes.size()), &n, &where)) {
      return tl::make_unexpected(last_windows_error());
    }
    if (n == 0) return tl::make_unexpected(IoError::other("failed to write whole buffer"));
    bytes.remove_prefix(n);
    offset += n;
  }
  return {};
}

// No copy between two handles within the system: callers read and write.
tl::expected<std::size_t, IoError> copy_some(NativeFile, NativeFile, std::size_t) {
  return tl::make_unexpected(IoError::from_errno(ENOSYS));
}

// A file in the user's temporary folder that the system deletes when its last handle closes, the
// process's end included.
tl::expected<FileDescriptor, IoError> anonymous_file(const char*) {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return tl::make_unexpected(last_windows_error());
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = std::wstring(folder, length) + L"quillmoor-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial.fetch_add(1)) + L".tmp";
    FileDescriptor file(::CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (file.is_open()) return file;
    if (::GetLastError() != ERROR_FILE_EXISTS) return tl::make_unexpected(last_windows_error());
  }
  return tl::make_unexpected(IoError::from_errno(EEXIST));
}

// The temporary folder already is the user's own; a delete-on-close file there is the spool.
tl::expected<FileDescriptor, IoError> temporary_file(const char* name) {
  return anonymous_file(name);
}

tl::expected<FileDescriptor, IoError> duplicate(NativeFile file) {
  HANDLE copy = nullptr;
  const HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, file, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return tl::make_unexpected(last_windows_error());
  }
  return FileDescriptor(copy);
}

// Handles have no per-process limit to raise.
void raise_open_file_limit() noexcept {}

tl::expected<void, IoError> write_file(const std::string& path, std::string_view bytes) {
  auto name = native_path(path);
  if (!name) return tl::make_unexpected(std::move(name.error()));
  const FileDescriptor file(::CreateFileW(name->c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_open()) return tl::make_unexpected(open_error(*name));
  return write_all(file.get(), bytes);
}

}  // namespace quillmoor::dat
