#include "qetpack_io.h"

#include <fcntl.h>
#include <linux/openat2.h>  // open_how, RESOLVE_BENEATH
#include <poll.h>
#include <sys/mman.h>  // memfd_create
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "quillmoor_content/display.h"
#include "quillmoor_content/repository.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/output_folder.h"
#include "quillmoor_dat/replace_file.h"
#include "quillmoor_dat/utf8.h"

namespace qetpack {
namespace {

using quillmoor::content::display_path;

using quillmoor::content::ChainError;
using quillmoor::dat::FileDescriptor;
using quillmoor::dat::IoError;
using quillmoor::dat::QetReader;

constexpr std::size_t kChunk = std::size_t{1} << 16;  // bytes per read of a stream

// Reads `fd` to its end into `out`, taking at most `limit` + 1 bytes so that a stream past the
// limit is caught without holding all of it.
tl::expected<void, IoError> read_to_end(int fd, std::string& out, std::uint64_t limit) {
  char chunk[kChunk];  // filled by each read
  for (;;) {
    const std::uint64_t left = limit - out.size();  // out.size() <= limit here
    const std::size_t want =
        left >= sizeof chunk ? sizeof chunk : static_cast<std::size_t>(left) + 1;
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::make_unexpected(IoError::from_errno(errno));
    if (n == 0) return {};
    out.append(chunk, static_cast<std::size_t>(n));
    if (out.size() > limit) return {};
  }
}

}  // namespace

tl::unexpected<Failure> fail(std::string message, std::string cause) {
  return tl::make_unexpected(Failure(ChainError(std::move(cause)).context(std::move(message))));
}

tl::unexpected<Failure> fail(ChainError error) {
  return tl::make_unexpected(Failure(std::move(error)));
}

std::string shown_input(std::string_view path) {
  return path == "-" ? "standard input" : quillmoor::content::display_path(path);
}

std::string shown_name(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  quillmoor::dat::for_each_utf8_lossy_piece(bytes, [&](std::string_view piece) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const auto byte = static_cast<unsigned char>(piece[i]);
      // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F: terminals take some as escapes too.
      const bool c1 =
          byte == 0xC2 && i + 1 < piece.size() && static_cast<unsigned char>(piece[i + 1]) < 0xA0;
      if (byte < 0x20 || byte == 0x7F) {
        fmt::format_to(std::back_inserter(out), "\\x{:02X}", byte);
      } else if (c1) {
        fmt::format_to(std::back_inserter(out), "\\xC2\\x{:02X}",
                       static_cast<unsigned char>(piece[++i]));
      } else if (byte == '\\') {
        out.append("\\\\");
      } else {
        out.push_back(piece[i]);
      }
    }
  });
  return out;
}

void Stdout::write(std::string_view bytes) {
  if (error_) return;
  if (buffer_.size() + bytes.size() <= kChunk) {
    buffer_.append(bytes);
    return;
  }
  flush();
  if (error_) return;
  if (bytes.size() >= kChunk) {
    if (auto written = quillmoor::dat::write_all(STDOUT_FILENO, bytes); !written)
      error_ = std::move(written.error());
  } else {
    buffer_.append(bytes);
  }
}

void Stdout::flush() {
  if (error_ || buffer_.empty()) return;
  if (auto written = quillmoor::dat::write_all(STDOUT_FILENO, buffer_); !written)
    error_ = std::move(written.error());
  buffer_.clear();
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

bool Progress::due() {
  if (!enabled_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < first_after_ || (shown_ && now - last_ < std::chrono::milliseconds(100)))
    return false;
  last_ = now;
  return true;
}

void Progress::show(std::string_view line) {
  shown_ = true;
  (void)quillmoor::dat::write_all(STDERR_FILENO, fmt::format("\r\x1b[K{}", line));
}

void Progress::clear() {
  if (!shown_) return;
  shown_ = false;
  (void)quillmoor::dat::write_all(STDERR_FILENO, "\r\x1b[K");
}

std::string Progress::rate(std::uint64_t bytes) const {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  return fmt::format("{:.1f} MB/s", seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0);
}

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

namespace {

// Reads all of `fd` for read_input; `name` is how messages show it.
tl::expected<Input, Failure> read_open(int fd, const std::string& name, std::uint64_t limit,
                                       std::string_view what) {
  const auto failed = [&](const IoError& error) {
    return fail(fmt::format("failed to read {}", name), error.message());
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return failed(IoError::from_errno(errno));
  Input input;
  if (S_ISREG(st.st_mode)) {
    input.identity = FileIdentity{st.st_dev, st.st_ino};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) {
      return fail(fmt::format("failed to read {}", name),
                  fmt::format("it holds {} bytes; {} {}", size, what, limit));
    }
    input.bytes.reserve(static_cast<std::size_t>(size) + 1);  // + 1: the read that finds the end
  }
  if (auto read = read_to_end(fd, input.bytes, limit); !read) return failed(read.error());
  if (input.bytes.size() > limit) {
    return fail(fmt::format("failed to read {}", name),
                fmt::format("it holds more than {} bytes; {} {}", limit, what, limit));
  }
  return input;
}

}  // namespace

tl::expected<Input, Failure> read_input(const std::string& path, std::uint64_t limit,
                                        std::string_view what) {
  const std::string name = shown_input(path);
  if (path == "-") return read_open(STDIN_FILENO, name, limit, what);
  const FileDescriptor opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (opened.get() < 0)
    return fail(fmt::format("failed to read {}", name), IoError::from_errno(errno).message());
  return read_open(opened.get(), name, limit, what);
}

namespace {

// Non-blocking, so that a FIFO in the folder is refused below instead of waiting for a writer.
constexpr int kBeneathFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// A mod's entries are files; a FIFO or a device there would stall or flood the run.
tl::expected<FileDescriptor, std::string> regular_file_only(FileDescriptor opened) {
  const auto failed = [](std::string cause) { return tl::make_unexpected(std::move(cause)); };
  struct stat st;
  if (::fstat(opened.get(), &st) != 0) return failed(IoError::from_errno(errno).message());
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");
  const int status_flags = ::fcntl(opened.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(opened.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0)
    return failed(IoError::from_errno(errno).message());
  return opened;
}

}  // namespace

tl::expected<FileDescriptor, std::string> open_beneath(int folder, const std::string& relative) {
  open_how how{};
  how.flags = kBeneathFlags;
  how.resolve = RESOLVE_BENEATH;
  FileDescriptor opened(
      static_cast<int>(::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how)));
  if (opened.get() < 0 && (errno == ENOSYS || errno == EPERM))
    return open_beneath_by_parts(folder, relative);
  if (opened.get() < 0) {
    return tl::make_unexpected(
        errno == EXDEV ? std::string("a symbolic link leads out of the manifest's folder")
                       : IoError::from_errno(errno).message());
  }
  return regular_file_only(std::move(opened));
}

tl::expected<FileDescriptor, std::string> open_beneath_by_parts(int folder,
                                                                const std::string& relative) {
  const auto failed = [](std::string cause) { return tl::make_unexpected(std::move(cause)); };
  const auto link = [&](std::size_t reached) {
    return failed(
        fmt::format("{} is a symbolic link, which is not followed where the system refuses openat2",
                    display_path(relative.substr(0, reached))));
  };
  // openat would take an absolute path from the root, whatever the folder.
  if (relative.starts_with('/'))
    return failed("it is absolute; it must lie in the manifest's folder");
  const std::size_t slash = relative.rfind('/');
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  auto parent = quillmoor::dat::open_folder_beneath(
      folder, slash == std::string::npos ? "" : std::string_view(relative).substr(0, slash),
      quillmoor::dat::MissingFolder::Fail);
  if (!parent) {
    using Reason = quillmoor::dat::BeneathRefusal::Reason;
    switch (parent.error().reason) {
      case Reason::SymbolicLink:
        return link(parent.error().reached);
      case Reason::ClimbsOut:
        return failed("it climbs out of the manifest's folder with '..'");
      case Reason::NotAFolder:
      case Reason::System:
        break;
    }
    return failed(parent.error().error.message());
  }
  if (name == "..") return failed("it climbs out of the manifest's folder with '..'");
  FileDescriptor opened(
      ::openat(parent->get(), name.empty() ? "." : name.c_str(), kBeneathFlags | O_NOFOLLOW));
  if (opened.get() < 0) {
    if (errno == ELOOP) return link(relative.size());
    return failed(IoError::from_errno(errno).message());
  }
  return regular_file_only(std::move(opened));
}

void warn_mode_refused(std::string_view path, const IoError& why) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  (void)quillmoor::dat::write_all(
      STDERR_FILENO, fmt::format("warning: cannot set the mode of {}: {}; files are written "
                                 "without modes or owners, as the file system gives them\n",
                                 display_path(path), why.message()));
}

tl::expected<void, Failure> write_output(const std::string& path, std::string_view bytes,
                                         Stdout& out) {
  if (path == "-") {
    out.write(bytes);
    return {};
  }
  auto replacement = quillmoor::dat::FileReplacement::open(path);
  tl::expected<void, IoError> written;
  if (!replacement) {
    written = tl::make_unexpected(std::move(replacement.error()));
  } else if (written = replacement->write(bytes); written) {
    written = replacement->commit();
  }
  if (!written)
    return fail(fmt::format("failed to write {}", display_path(path)), written.error().message());
  if (const auto& refused = replacement->mode_refused()) warn_mode_refused(path, *refused);
  return {};
}

tl::expected<void, Failure> refuse_overwriting_an_input(const std::string& output,
                                                        const Inputs& inputs,
                                                        std::string_view role) {
  if (output == "-") return {};
  const auto target = identity_of(output);
  if (!target) return {};
  for (const auto& [path, identity] : inputs) {
    if (identity && *identity == *target) {
      return fail(ChainError(fmt::format("refusing to write {}: it is the {} {}",
                                         display_path(output), role, display_path(path))));
    }
  }
  return {};
}

tl::expected<void, Failure> refuse_a_terminal(bool asked, std::string_view what,
                                              std::string_view them) {
  if (asked || !is_terminal(STDOUT_FILENO)) return {};
  return fail(ChainError(fmt::format(
      "refusing to write {} to a terminal; give -o FILE, or -o - to write {} here anyway", what,
      them)));
}

std::string joined(const std::string& folder, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return folder.ends_with('/') ? fmt::format("{}{}", folder, path)
                               : fmt::format("{}/{}", folder, path);
}

bool starts_with_magic(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  char head[4];
  return file.get() >= 0 && ::pread(file.get(), head, sizeof head, 0) == 4 &&
         quillmoor::dat::has_qet_magic(std::string_view(head, sizeof head));
}

tl::expected<QetReader, Failure> archive_from_bytes(std::string_view bytes, std::string_view name) {
  FileDescriptor memory(::memfd_create("qetpack-archive", MFD_CLOEXEC));
  if (memory.get() < 0)
    return fail(fmt::format("failed to read {}", name), IoError::from_errno(errno).message());
  if (auto written = quillmoor::dat::write_all(memory.get(), bytes); !written) {
    return fail(fmt::format("failed to read {}", name), written.error().message());
  }
  auto reader = QetReader::from_source(std::move(memory));
  if (!reader)
    return fail(fmt::format("failed to open QET archive {}", name), reader.error().message());
  return std::move(*reader);
}

tl::expected<QetReader, Failure> open_archive(const std::string& path,
                                              std::optional<FileIdentity>* identity) {
  const auto failed = [&](const std::string& name, const quillmoor::dat::DatError& error) {
    return fail(fmt::format("failed to open QET archive {}", name), error.message());
  };
  if (path == "-") {
    // The reader reads at positions: a file can be read in place, anything else goes to memory.
    struct stat st;
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
      // A file given as standard input is as much the archive as one named.
      if (identity != nullptr) *identity = FileIdentity{st.st_dev, st.st_ino};
      FileDescriptor file(::dup(STDIN_FILENO));
      if (file.get() < 0)
        return fail("failed to read standard input", IoError::from_errno(errno).message());
      auto reader = QetReader::from_source(std::move(file));
      if (!reader) return failed("standard input", reader.error());
      return std::move(*reader);
    }
    auto input = read_input(path, std::numeric_limits<std::uint64_t>::max(), "");
    if (!input) return tl::make_unexpected(std::move(input.error()));
    return archive_from_bytes(input->bytes, "standard input");
  }
  std::string archive = path;
  if (!identity_of(path)) archive = quillmoor::content::qet_archive_path(path).value_or(path);
  auto reader = QetReader::open(archive);
  if (!reader) {
    auto failure = failed(display_path(archive), reader.error());
    struct stat st;
    if (::stat(archive.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const std::string folder = display_path(archive);
      failure.value().hint = fmt::format(
          "{0} is a folder: 'qetpack which {0}' shows the archives mimecat mounts from it, and "
          "'qetpack check {0}' verifies them",
          folder);
    }
    return failure;
  }
  if (identity != nullptr) *identity = identity_of(archive);
  return std::move(*reader);
}

}  // namespace qetpack
