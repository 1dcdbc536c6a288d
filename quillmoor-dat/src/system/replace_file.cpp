#include "quillmoor_dat/replace_file.h"

#include <fcntl.h>
#include <linux/magic.h>  // PROC_SUPER_MAGIC
#include <sched.h>        // sched_yield
#include <stdio.h>        // renameat
#include <sys/random.h>   // getrandom
#include <sys/stat.h>
#include <sys/vfs.h>  // fstatfs
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "system/env.h"

namespace quillmoor::dat {
namespace {

// What the header keeps of a replaced file's owner and mode.
static_assert(sizeof(uid_t) <= sizeof(std::uint32_t) && sizeof(gid_t) <= sizeof(std::uint32_t) &&
              sizeof(mode_t) <= sizeof(std::uint32_t));

tl::unexpected<IoError> errno_error() { return tl::make_unexpected(IoError::from_errno(errno)); }
tl::unexpected<IoError> error_of(int code) {
  return tl::make_unexpected(IoError::from_errno(code));
}

// Temporary names that exist on disk, for remove_unfinished_files(). A signal handler reads the
// slots, so a slot is filled before it is armed and disarmed before its folder can close.
struct PendingName {
  std::atomic<int> state{0};    // kFree, kFilling or kArmed
  std::atomic<pid_t> maker{0};  // the thread making the name, while it does
  int folder = -1;
  std::array<char, 64> name{};
};
constexpr int kFree = 0;
constexpr int kFilling = 1;
constexpr int kArmed = 2;

// Every name in flight has a slot, however many files are open at once (extract's writers hold
// three per thread): blocks are added as the slots run out, and never given back, since a handler
// may be walking them.
constexpr std::size_t kSlotsPerBlock = 64;
struct PendingBlock {
  std::array<PendingName, kSlotsPerBlock> slots;
  std::atomic<PendingBlock*> next{nullptr};
};
PendingBlock g_pending;

// The block after `block`, added when there is none yet; null when there is no memory for it.
PendingBlock* next_block(PendingBlock& block) noexcept {
  PendingBlock* next = block.next.load(std::memory_order_acquire);
  if (next != nullptr) return next;
  // malloc, not new: outside a run the new handler may end the process instead of failing.
  void* room = std::malloc(sizeof(PendingBlock));
  if (room == nullptr) return nullptr;
  auto* fresh = new (room) PendingBlock;
  if (block.next.compare_exchange_strong(next, fresh, std::memory_order_acq_rel)) return fresh;
  fresh->~PendingBlock();
  std::free(room);
  return next;  // another thread's, added meanwhile
}

PendingName* slot_at(int slot) noexcept {
  PendingBlock* block = &g_pending;
  for (auto n = static_cast<std::size_t>(slot); n >= kSlotsPerBlock; n -= kSlotsPerBlock)
    block = block->next.load(std::memory_order_acquire);
  return &block->slots[static_cast<std::size_t>(slot) % kSlotsPerBlock];
}

// The slot now holding `name`, or -1 when there is no memory for one: the name then stays
// unprotected, which costs a leftover file on a kill and nothing else.
int arm(int folder, const std::string& name) noexcept {
  if (name.size() >= PendingName{}.name.size()) return -1;
  int base = 0;
  for (PendingBlock* block = &g_pending; block != nullptr;
       block = next_block(*block), base += static_cast<int>(kSlotsPerBlock)) {
    for (std::size_t i = 0; i < kSlotsPerBlock; ++i) {
      PendingName& slot = block->slots[i];
      int expected = kFree;
      if (!slot.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire))
        continue;
      slot.folder = folder;
      std::memcpy(slot.name.data(), name.c_str(), name.size() + 1);
      slot.state.store(kArmed, std::memory_order_release);
      return base + static_cast<int>(i);
    }
  }
  return -1;
}

// Set once a handler is ending the process: no new temporary name is made after its sweep.
std::atomic<bool> g_ending{false};

void disarm(int slot) noexcept {
  if (slot >= 0) slot_at(slot)->state.store(kFree, std::memory_order_release);
}

// A name of ours, short so that the final name may use all the room a file name has, and not to
// be guessed: another user who may write in the folder could otherwise take every name we would
// try first.
std::string temporary_name() {
  static std::atomic<unsigned> counter{0};
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
    random = static_cast<std::uint64_t>(::getpid()) << 32;  // still unique among our own names
  return fmt::format(".qetpack-{:016x}", random ^ counter.fetch_add(1, std::memory_order_relaxed));
}

mode_t process_umask() {
  // /proc shows it without changing it, which umask() cannot do safely beside other threads.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Umask:")) continue;
    unsigned value = 0;
    const std::size_t digits = line.find_first_not_of(" \t", 6);
    if (digits != std::string::npos &&
        std::from_chars(line.data() + digits, line.data() + line.size(), value, 8).ec ==
            std::errc{}) {
      return static_cast<mode_t>(value & 0777);
    }
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

bool is_proc(const char* path) {
  struct statfs fs;
  return ::statfs(path, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The folder part of `path`, as open() takes it: "." for a bare name.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a path the user named leads to.
struct Target {
  std::string path;       // a regular file or nothing, to be replaced; otherwise written in place
  bool in_place = false;  // not a regular file, or reached through /proc
  int own_fd = -1;        // in place: one of the process's open descriptors
  mode_t type = 0;        // S_IFMT bits of what lstat found, 0 for nothing or a /proc link
};

// Why a special file named as an output is not opened: opening a FIFO waits for a reader, a
// socket cannot be opened, and a block device would be overwritten as a disk. A character device
// (/dev/null, a terminal) takes the bytes; a pipe the process already holds (/dev/stdout) too.
std::optional<IoError> refusal_of(mode_t type) {
  const auto refused = [](std::string_view what, std::string_view advice) {
    return IoError::other(fmt::format("it is {}, not a regular file{}", what, advice));
  };
  switch (type & S_IFMT) {
    case S_IFIFO:
      return refused("a FIFO", "; give - to write to standard output and pipe that");
    case S_IFSOCK:
      return refused("a socket", "");
    case S_IFBLK:
      return refused("a block device", "");
    default:
      return std::nullopt;
  }
}

// The descriptor number when `link` (in a /proc folder) is /proc/<our pid>/fd/N or a task's.
int own_descriptor(const std::string& link) {
  const std::unique_ptr<char, decltype(&std::free)> real(
      ::realpath(folder_of(link).c_str(), nullptr), &std::free);
  if (!real) return -1;
  const std::string folder(real.get());
  const std::string self = fmt::format("/proc/{}/", ::getpid());
  if (!folder.starts_with(self) || !folder.ends_with("/fd")) return -1;
  const std::string name = name_of(link);
  int fd = -1;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
  if (ec != std::errc{} || end != name.data() + name.size() || ::fcntl(fd, F_GETFD) < 0) return -1;
  return fd;
}

// Follows the links of the last component one at a time, so that a link into /proc is seen as
// such: what it names is a descriptor, not a file to replace.
tl::expected<Target, IoError> resolve(const std::string& given) {
  // The kernel follows the links once first, so that its protections (fs.protected_symlinks in a
  // sticky folder) refuse what they would refuse to a shell's redirection.
  if (const FileDescriptor probe(::open(given.c_str(), O_PATH | O_CLOEXEC));
      probe.get() < 0 && errno == EACCES) {
    return errno_error();
  }
  std::string path = given;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Target{path};
      return errno_error();
    }
    if (!S_ISLNK(st.st_mode)) {
      const bool special = !S_ISREG(st.st_mode) || is_proc(folder_of(path).c_str());
      return Target{path, special, -1, st.st_mode & S_IFMT};
    }
    if (is_proc(folder_of(path).c_str())) return Target{path, true, own_descriptor(path)};
    std::array<char, PATH_MAX> target;
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return errno_error();
    if (static_cast<std::size_t>(n) == target.size()) return error_of(ENAMETOOLONG);
    const std::string_view to(target.data(), static_cast<std::size_t>(n));
    path = to.starts_with('/') ? std::string(to) : fmt::format("{}/{}", folder_of(path), to);
  }
  return error_of(ELOOP);
}

bool proc_links_work() {
  static const bool works = ::access("/proc/self/fd", X_OK) == 0;
  return works;
}

}  // namespace

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)),
      file_(std::move(other.file_)),
      in_place_fd_(std::exchange(other.in_place_fd_, kNoFile)),
      in_place_(other.in_place_),
      unnamed_(other.unnamed_),
      replaces_(other.replaces_),
      replaced_owner_(other.replaced_owner_),
      replaced_group_(other.replaced_group_),
      replaced_mode_(other.replaced_mode_),
      replaced_identity_(other.replaced_identity_),
      pending_(std::exchange(other.pending_, -1)),
      mode_refused_(std::move(other.mode_refused_)),
      done_(std::exchange(other.done_, true)) {
  other.temporary_.clear();
}

FileReplacement::~FileReplacement() { abandon(); }

void FileReplacement::abandon() noexcept {
  if (done_) return;
  done_ = true;
  if (!temporary_.empty()) ::unlinkat(folder_.get(), temporary_.c_str(), 0);
  temporary_.clear();
  disarm(std::exchange(pending_, -1));
  // An unnamed file goes with its descriptor.
}

tl::expected<FileReplacement, IoError> FileReplacement::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return error_of(EINVAL);
  auto target = resolve(path);
  if (!target) return tl::make_unexpected(std::move(target.error()));
  FileReplacement replacement;
  if (target->in_place) {
    replacement.done_ = true;  // nothing to put in place
    replacement.in_place_ = true;
    if (target->own_fd >= 0) {
      replacement.in_place_fd_ = target->own_fd;
      return replacement;
    }
    if (auto refused = refusal_of(target->type)) return tl::make_unexpected(std::move(*refused));
    // Appending, so that a file reached through a descriptor (2>>log) keeps what it holds. Not
    // blocking, so that what stands there now, or what a /proc link leads to, cannot make the open
    // wait: a FIFO without a reader fails with ENXIO, one with a reader is refused below.
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | O_APPEND | O_NONBLOCK;
    replacement.file_ = FileDescriptor(::open(target->path.c_str(), flags));
    if (replacement.file_.get() < 0) {
      // A /proc link to a FIFO without a reader; a device says ENXIO for itself.
      if (errno == ENXIO && target->type == 0) return tl::make_unexpected(*refusal_of(S_IFIFO));
      return errno_error();
    }
    struct stat st;
    if (::fstat(replacement.file_.get(), &st) != 0) return errno_error();
    if (auto refused = refusal_of(st.st_mode)) return tl::make_unexpected(std::move(*refused));
    const int status = ::fcntl(replacement.file_.get(), F_GETFL);
    if (status < 0 || ::fcntl(replacement.file_.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
      return errno_error();
    return replacement;
  }
  const std::string name = name_of(target->path);
  if (name.empty() || name == "." || name == "..") return error_of(EISDIR);
  replacement.folder_ =
      FileDescriptor(::open(folder_of(target->path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (replacement.folder_.get() < 0) return errno_error();
  if (auto created = replacement.create(name); !created)
    return tl::make_unexpected(std::move(created.error()));
  return replacement;
}

tl::expected<FileReplacement, IoError> FileReplacement::open_in(NativeFile folder,
                                                                std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return error_of(EINVAL);
  }
  FileReplacement replacement;
  // A copy of our own, so the caller's folder may close first.
  replacement.folder_ = FileDescriptor(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (replacement.folder_.get() < 0) return errno_error();
  if (auto created = replacement.create(name); !created)
    return tl::make_unexpected(std::move(created.error()));
  // Whoever filled the folder chose what stands here, perhaps a hard link to a set-id program: the
  // bytes written in its place must not run with its owner's rights.
  replacement.replaced_mode_ &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  return replacement;
}

tl::expected<void, IoError> FileReplacement::create(std::string_view name) {
  name_ = std::string(name);
  struct stat st;
  if (::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return error_of(EISDIR);
    if (S_ISREG(st.st_mode)) {
      replaces_ = true;
      replaced_owner_ = st.st_uid;
      replaced_group_ = st.st_gid;
      replaced_mode_ = st.st_mode & 07777;
      replaced_identity_ = {static_cast<std::uint64_t>(st.st_dev),
                            static_cast<std::uint64_t>(st.st_ino)};
    }
  } else if (errno != ENOENT) {
    return errno_error();
  }
  Env& system = env();
  if (proc_links_work()) {
    // No name while it is written: nothing to see for others, nothing left by a kill. Created with
    // the mode a new file gets; a replaced file's mode is set before the file gets a name.
    file_ =
        FileDescriptor(system.openat(folder_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (file_.get() >= 0) {
      unnamed_ = true;
      return {};
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno_error();
  }
  return take_temporary_name([&](const std::string& temporary) {
    file_ =
        FileDescriptor(system.openat(folder_.get(), temporary.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return file_.get() >= 0;
  });
}

tl::expected<void, IoError> FileReplacement::give_final_mode_and_owner() {
  Env& system = env();
  const auto give_mode = [&](mode_t mode) -> tl::expected<void, IoError> {
    if (system.fchmod(file_.get(), mode) == 0) return {};
    // Refused for a file of our own, just made: the file system keeps no modes (vfat through
    // FUSE). As cp does, the file goes without; the caller may say so.
    if (errno == ENOSYS || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EPERM) {
      mode_refused_ = IoError::from_errno(errno);
      return {};
    }
    return errno_error();
  };
  if (replaces_) {
    // Before the mode: a change of owner clears the set-id bits.
    if (::fchown(file_.get(), replaced_owner_, replaced_group_) != 0)
      (void)::fchown(file_.get(), static_cast<uid_t>(-1), replaced_group_);
    return give_mode(replaced_mode_);
  }
  if (!unnamed_) {
    static const mode_t mask = process_umask();
    return give_mode(0666 & ~mask);
  }
  return {};
}

tl::expected<void, IoError> FileReplacement::take_temporary_name(
    const std::function<bool(const std::string&)>& make) {
  for (int attempt = 0;; ++attempt) {
    std::string temporary = temporary_name();
    // Armed before the name exists, so that no moment is left in which a signal would leave it.
    const int slot = arm(folder_.get(), temporary);
    // Told apart from a handler's sweep on another thread: either the handler waits for this
    // make to end and then removes the name, or this thread sees it ending and makes none.
    PendingName* const pending = slot >= 0 ? slot_at(slot) : nullptr;
    if (pending != nullptr) pending->maker.store(::gettid());
    while (g_ending.load()) ::pause();  // the process ends with the handler
    const bool made = make(temporary);
    if (pending != nullptr) pending->maker.store(0);
    if (made) {
      temporary_ = std::move(temporary);
      pending_ = slot;
      return {};
    }
    const int error = errno;
    disarm(slot);
    if (error != EEXIST || attempt == 100) return error_of(error);
  }
}

tl::expected<void, IoError> FileReplacement::link_under_temporary_name() {
  Env& system = env();
  const std::string proc_path = fmt::format("/proc/self/fd/{}", file_.get());
  return take_temporary_name([&](const std::string& temporary) {
    return system.linkat(AT_FDCWD, proc_path.c_str(), folder_.get(), temporary.c_str(),
                         AT_SYMLINK_FOLLOW) == 0;
  });
}

tl::expected<void, IoError> FileReplacement::commit(bool durable) {
  if (done_) return {};
  Env& system = env();
  auto finish = [&]() -> tl::expected<void, IoError> {
    if (auto given = give_final_mode_and_owner(); !given) return given;
    // The data must be on disk before the rename makes it the file; otherwise a crash could leave
    // an empty file under the old name.
    if (durable && system.fsync(file_.get()) != 0) return errno_error();
    if (unnamed_) {
      const std::string proc_path = fmt::format("/proc/self/fd/{}", file_.get());
      // Nothing at the name: the file takes it at once.
      if (!replaces_ && system.linkat(AT_FDCWD, proc_path.c_str(), folder_.get(), name_.c_str(),
                                      AT_SYMLINK_FOLLOW) == 0) {
        return {};
      }
      if (!replaces_ && errno != EEXIST) return errno_error();
      if (auto linked = link_under_temporary_name(); !linked) return linked;
    }
    if (system.renameat(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str()) != 0)
      return errno_error();
    temporary_.clear();
    return {};
  };
  auto finished = finish();
  disarm(std::exchange(pending_, -1));
  if (!finished) {
    abandon();
    return finished;
  }
  done_ = true;
  // Makes the rename itself durable; a folder that cannot be synced does not undo the write.
  if (durable) (void)system.fsync(folder_.get());
  return {};
}

tl::expected<void, IoError> replace_file(const std::string& path, std::string_view bytes) {
  auto replacement = FileReplacement::open(path);
  if (!replacement) return tl::make_unexpected(std::move(replacement.error()));
  if (auto written = replacement->write(bytes); !written) return written;
  return replacement->commit();
}

void remove_unfinished_files_and_stop() noexcept {
  g_ending.store(true);
  const pid_t self = ::gettid();
  for (PendingBlock* block = &g_pending; block != nullptr;
       block = block->next.load(std::memory_order_acquire)) {
    for (PendingName& slot : block->slots) {
      // A name being made on another thread; a file system that hangs does not hang the stop.
      for (int spins = 0; spins < 100'000; ++spins) {
        const pid_t maker = slot.maker.load();
        if (maker == 0 || maker == self) break;
        ::sched_yield();
      }
    }
  }
  remove_unfinished_files();
}

void remove_unfinished_files() noexcept {
  for (PendingBlock* block = &g_pending; block != nullptr;
       block = block->next.load(std::memory_order_acquire)) {
    for (PendingName& slot : block->slots) {
      if (slot.state.load(std::memory_order_acquire) == kArmed)
        ::unlinkat(slot.folder, slot.name.data(), 0);
    }
  }
}

}  // namespace quillmoor::dat
