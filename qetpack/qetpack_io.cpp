#include "qetpack_io.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "quillmoor_content/display.h"
#include "quillmoor_content/repository.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/input_folder.h"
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

// Stdout uses the same size as the most it holds back before writing.
constexpr std::size_t kChunk = std::size_t{1} << 16;  // bytes per read of a stream

// Reads `fd` to its end into `out`, taking at most `limit` + 1 bytes so that a stream past the
// limit is caught without holding all of it.
tl::expected<void, IoError> read_to_end(quillmoor::dat::NativeFile fd, std::string& out,
                                        std::uint64_t limit) {
  char chunk[kChunk];  // filled by each read
  for (;;) {
    const std::uint64_t left = limit - out.size();  // out.size() <= limit here
    const std::size_t want =
        left >= sizeof chunk ? sizeof chunk : static_cast<std::size_t>(left) + 1;
    const auto n = quillmoor::dat::read_some(fd, std::span(chunk, want));
    if (!n) return tl::make_unexpected(std::move(n.error()));
    if (*n == 0) return {};
    out.append(chunk, *n);
    if (out.size() > limit) return {};
  }
}

}  // namespace

// The cause starts the chain and the message is laid over it as context. The status stays at
// Failure's default, kExitFailure.
tl::unexpected<Failure> fail(std::string message, std::string cause) {
  return tl::make_unexpected(Failure(ChainError(std::move(cause)).context(std::move(message))));
}

// For an error whose chain is already built, or that has no separate cause, as in
// refuse_overwriting_an_input.
tl::unexpected<Failure> fail(ChainError error) {
  return tl::make_unexpected(Failure(std::move(error)));
}

std::string shown_input(std::string_view path) {
  return path == "-" ? "standard input" : quillmoor::content::display_path(path);
}

// A newline in a name comes out as \x0A, while a name that really holds those four characters
// comes out as \\x0A, because its backslash is doubled. That doubling is what keeps the two apart.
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
        // The ++i consumes the second byte of the pair, so the loop does not meet it again: C2 9B
        // goes out as \xC2\x9B.
        fmt::format_to(std::back_inserter(out), "\\xC2\\x{:02X}",
                       static_cast<unsigned char>(piece[++i]));
      } else if (byte == '\\') {
        out.append("\\\\");
      } else {
        // The bytes of other multi-byte characters pass here one at a time and in order, so the
        // character stays whole.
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
    if (auto written = quillmoor::dat::write_all(quillmoor::dat::standard_output(), bytes);
        !written)
      error_ = std::move(written.error());
  } else {
    buffer_.append(bytes);
  }
}

void Stdout::flush() {
  if (error_ || buffer_.empty()) return;
  if (auto written = quillmoor::dat::write_all(quillmoor::dat::standard_output(), buffer_);
      !written)
    error_ = std::move(written.error());
  buffer_.clear();
}

// Until a line has been shown last_ holds no time, so the 100 ms test is skipped. With a line up
// and last_ at 5.00 s, a call at 5.05 s gives false and one at 5.10 s gives true. Giving true
// moves last_, whether or not show() follows.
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
  (void)quillmoor::dat::write_all(quillmoor::dat::standard_error(),
                                  fmt::format("\r\x1b[K{}", line));
}

void Progress::clear() {
  if (!shown_) return;
  shown_ = false;
  (void)quillmoor::dat::write_all(quillmoor::dat::standard_error(), "\r\x1b[K");
}

// A megabyte is 1,000,000 bytes here: 50,000,000 bytes after 4 seconds read "12.5 MB/s". The test
// for zero covers a call within the same clock tick as the start.
std::string Progress::rate(std::uint64_t bytes) const {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  return fmt::format("{:.1f} MB/s", seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0);
}

std::optional<FileIdentity> identity_of(const std::string& path) {
  const auto status = quillmoor::dat::file_status(path);
  if (!status) return std::nullopt;
  return status->identity;
}

namespace {

// Reads all of `fd` for read_input; `name` is how messages show it.
tl::expected<Input, Failure> read_open(quillmoor::dat::NativeFile fd, const std::string& name,
                                       std::uint64_t limit, std::string_view what) {
  const auto failed = [&](const IoError& error) {
    return fail(fmt::format("failed to read {}", name), error.message());
  };
  const auto status = quillmoor::dat::file_status(fd);
  if (!status) return failed(status.error());
  Input input;
  if (status->kind == quillmoor::dat::FileKind::Regular) {
    input.identity = status->identity;
    const auto size = status->size;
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
  if (path == "-") return read_open(quillmoor::dat::standard_input(), name, limit, what);
  const auto opened = quillmoor::dat::open_for_reading(path, quillmoor::dat::Blocking::Wait);
  if (!opened) return fail(fmt::format("failed to read {}", name), opened.error().message());
  return read_open(opened->get(), name, limit, what);
}

namespace {

// The walk's refusal as a manifest's line shows it.
std::string refusal_text(const std::string& relative,
                         const quillmoor::dat::FileBeneathRefusal& refusal) {
  using Reason = quillmoor::dat::FileBeneathRefusal::Reason;
  switch (refusal.reason) {
    case Reason::LinkLeadsOut:
      return "a symbolic link leads out of the manifest's folder";
    case Reason::SymbolicLink:
#ifdef _WIN32
      // Windows has no walk that stays beneath a folder, so no reparse point is followed there.
      return fmt::format("{} is a symbolic link or junction, which is not followed on Windows",
                         display_path(relative.substr(0, refusal.reached)));
#else
      return fmt::format(
          "{} is a symbolic link, which is not followed where the system refuses openat2",
          display_path(relative.substr(0, refusal.reached)));
#endif
    case Reason::Absolute:
      return "it is absolute; it must lie in the manifest's folder";
    case Reason::ClimbsOut:
      return "it climbs out of the manifest's folder with '..'";
    case Reason::NotRegular:
      return "not a regular file";
    case Reason::System:
      break;
  }
  return refusal.error.message();
}

tl::expected<FileDescriptor, std::string> worded_open_beneath(quillmoor::dat::NativeFile folder,
                                                              const std::string& relative,
                                                              quillmoor::dat::Walk walk) {
  auto opened = quillmoor::dat::open_file_beneath(folder, relative, walk);
  if (!opened) return tl::make_unexpected(refusal_text(relative, opened.error()));
  return std::move(*opened);
}

}  // namespace

tl::expected<FileDescriptor, std::string> open_beneath(quillmoor::dat::NativeFile folder,
                                                       const std::string& relative) {
  return worded_open_beneath(folder, relative, quillmoor::dat::Walk::System);
}

tl::expected<FileDescriptor, std::string> open_beneath_by_parts(quillmoor::dat::NativeFile folder,
                                                                const std::string& relative) {
  return worded_open_beneath(folder, relative, quillmoor::dat::Walk::ByParts);
}

void warn_mode_refused(std::string_view path, const IoError& why) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  (void)quillmoor::dat::write_all(
      quillmoor::dat::standard_error(),
      fmt::format("warning: cannot set the mode of {}: {}; files are written "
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
  // Errors from opening, writing and committing meet in this one result and share a message. The
  // commit is made only after the write has succeeded.
  tl::expected<void, IoError> written;
  if (!replacement) {
    written = tl::make_unexpected(std::move(replacement.error()));
  } else if (written = replacement->write(bytes); written) {
    written = replacement->commit();
  }
  if (!written)
    return fail(fmt::format("failed to write {}", display_path(path)), written.error().message());
  // `written` holds a success here, which it can only do if the replacement was opened, so it may
  // be dereferenced.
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
  if (asked || !is_terminal(quillmoor::dat::standard_output())) return {};
  return fail(ChainError(fmt::format(
      "refusing to write {} to a terminal; give -o FILE, or -o - to write {} here anyway", what,
      them)));
}

std::string joined(const std::string& folder, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return folder.ends_with('/') ? fmt::format("{}{}", folder, path)
                               : fmt::format("{}/{}", folder, path);
}

std::string no_archives_hint(std::string_view folder) {
  return fmt::format("{} holds no archives: mimecat mounts the files named *.qet in it",
                     display_path(folder));
}

bool starts_with_magic(const std::string& path) {
  const auto file = quillmoor::dat::open_for_reading(path, quillmoor::dat::Blocking::No);
  std::array<std::byte, 4> head;
  if (!file) return false;
  const auto read = quillmoor::dat::read_at(file->get(), head, 0);
  return read && *read == head.size() &&
         quillmoor::dat::has_qet_magic(
             std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
}

tl::expected<QetReader, Failure> archive_from_bytes(std::string_view bytes, std::string_view name) {
  auto memory = quillmoor::dat::anonymous_file("qetpack-archive");
  if (!memory) return fail(fmt::format("failed to read {}", name), memory.error().message());
  if (auto written = quillmoor::dat::write_all(memory->get(), bytes); !written) {
    return fail(fmt::format("failed to read {}", name), written.error().message());
  }
  auto reader = QetReader::from_source(std::move(*memory));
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
    const auto status = quillmoor::dat::file_status(quillmoor::dat::standard_input());
    if (status && status->kind == quillmoor::dat::FileKind::Regular) {
      // A file given as standard input is as much the archive as one named.
      if (identity != nullptr) *identity = status->identity;
      auto file = quillmoor::dat::duplicate(quillmoor::dat::standard_input());
      if (!file) return fail("failed to read standard input", file.error().message());
      auto reader = QetReader::from_source(std::move(*file));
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
    const auto status = quillmoor::dat::file_status(archive);
    if (status && status->kind == quillmoor::dat::FileKind::Folder) {
      const std::string folder = display_path(archive);
      failure.value().hint = fmt::format(
          "{0} is a folder: 'qetpack which {0}' shows the archives mimecat mounts from it, and "
          "'qetpack check {0}' verifies them",
          folder);
    } else if (status && status->kind == quillmoor::dat::FileKind::Regular &&
               reader.error().message().find("failed to fill whole buffer") != std::string::npos &&
               reader.error().message().find("index") == std::string::npos) {
      // The reader stopped in the header: a cut download, or a file that is no archive at all.
      failure.value().hint =
          fmt::format("{} is {} byte{} long, too short to hold an archive's header",
                      display_path(archive), status->size, status->size == 1 ? "" : "s");
    }
    return failure;
  }
  if (identity != nullptr) *identity = identity_of(archive);
  return std::move(*reader);
}

}  // namespace qetpack
