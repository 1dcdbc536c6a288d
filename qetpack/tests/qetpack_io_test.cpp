#include "qetpack_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_testing/mode_refusal.h"
#include "quillmoor_testing/temp_dir.h"

namespace qetpack {
namespace {

using quillmoor::dat::FileDescriptor;

// Standard input becomes a pipe that holds `bytes` and has no writer left, until destroyed.
class PipedStdin {
 public:
  explicit PipedStdin(std::string_view bytes) : saved_(::dup(STDIN_FILENO)) {
    int ends[2];
    if (saved_.get() < 0 || ::pipe2(ends, O_CLOEXEC) != 0) return;
    const FileDescriptor read_end(ends[0]), write_end(ends[1]);
    // Room for all of it first, so that filling the pipe cannot block.
    ok_ = ::fcntl(write_end.get(), F_SETPIPE_SZ, 1 << 20) >= static_cast<int>(bytes.size()) &&
          quillmoor::dat::write_all(write_end.get(), bytes) &&
          ::dup2(read_end.get(), STDIN_FILENO) == STDIN_FILENO;
  }
  ~PipedStdin() { ::dup2(saved_.get(), STDIN_FILENO); }
  PipedStdin(const PipedStdin&) = delete;
  PipedStdin& operator=(const PipedStdin&) = delete;

  bool ok() const { return ok_; }

 private:
  FileDescriptor saved_;
  bool ok_ = false;
};

// On a file system that keeps no modes, files are written without them and the run says so once.
TEST(WriteOutput, AFileSystemWithoutModesIsWarnedOfOnce) {
  const quillmoor::testing::TempDir dir;
  Stdout out;
  ::testing::internal::CaptureStderr();
  {
    const quillmoor::testing::ModeRefusal refusal(ENOSYS);
    for (const char* name : {"a", "b"}) {
      auto written = write_output(dir.file(name), name, out);
      EXPECT_TRUE(written) << name << ": " << written.error().error.message();
      EXPECT_EQ(quillmoor::testing::slurp(dir.file(name)), name);
    }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("warning: cannot set the mode of {}: Function not implemented (os error "
                        "38); files are written without modes or owners, as the file system "
                        "gives them\n",
                        dir.file("a")));
}

// A stream has no size to check up front: one byte past the limit is refused, never cut off.
TEST(ReadInput, AStreamPastTheLimitIsRefusedNotCut) {
  struct Case {
    std::uint64_t limit;
    std::size_t size;
  };
  const Case cases[] = {
      {10, 10}, {10, 11}, {10, 4096}, {200'000, 200'000}, {200'000, 200'001},  // past one read
  };
  for (const Case& c : cases) {
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    const PipedStdin piped(bytes);
    ASSERT_TRUE(piped.ok());
    auto input = read_input("-", c.limit, "an entry holds at most");
    if (c.size <= c.limit) {
      ASSERT_TRUE(input) << c.size << ": " << input.error().error.message();
      EXPECT_TRUE(input->bytes == bytes) << c.size;
      EXPECT_FALSE(input->identity);
    } else {
      ASSERT_FALSE(input) << c.size << " bytes read as " << input->bytes.size();
      EXPECT_EQ(input.error().error.message(), "failed to read standard input");
      EXPECT_EQ(input.error().error.causes(),
                std::vector<std::string>{fmt::format(
                    "it holds more than {0} bytes; an entry holds at most {0}", c.limit)});
    }
  }
}

// A manifest's FILE opens inside its folder or not at all, also where the system refuses openat2
// and the path is walked a part at a time: a mod must not pack its user's private files.
TEST(OpenBeneath, NoPathLeadsOutOfTheFolderWithOrWithoutOpenat2) {
  namespace fs = std::filesystem;
  const quillmoor::testing::TempDir dir;
  fs::create_directories(dir.file("mod/inside/nested"));
  fs::create_directories(dir.file("outside"));
  dir.write("mod/inside/nested/file", "packed");
  dir.write("outside/secret", "private");
  fs::create_symlink("../outside/secret", dir.file("mod/relative-link"));
  fs::create_symlink(dir.file("outside/secret"), dir.file("mod/absolute-link"));
  fs::create_directory_symlink(dir.file("outside"), dir.file("mod/inside/linked"));
  const FileDescriptor folder(::open(dir.file("mod").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);

  struct Case {
    std::string relative;
    std::string refusal;  // the walk's; empty: opened
  };
  const std::string no_openat2 =
      " is a symbolic link, which is not followed where the system refuses openat2";
  const Case cases[] = {
      {"inside/nested/file", ""},
      {"./inside//nested/file", ""},
      {"relative-link", "relative-link" + no_openat2},
      {"absolute-link", "absolute-link" + no_openat2},
      {"inside/linked/secret", "inside/linked" + no_openat2},
      {"../outside/secret", "it climbs out of the manifest's folder with '..'"},
      {"inside/../../outside/secret", "it climbs out of the manifest's folder with '..'"},
      {dir.file("outside/secret"), "it is absolute; it must lie in the manifest's folder"},
  };
  for (const Case& c : cases) {
    for (const bool openat2 : {true, false}) {
      auto opened = openat2 ? open_beneath(folder.get(), c.relative)
                            : open_beneath_by_parts(folder.get(), c.relative);
      if (c.refusal.empty()) {
        ASSERT_TRUE(opened) << c.relative << ": " << opened.error();
        char bytes[16];
        const ssize_t n = ::read(opened->get(), bytes, sizeof bytes);
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string_view(bytes, static_cast<std::size_t>(n)), "packed");
      } else {
        EXPECT_FALSE(opened) << c.relative << (openat2 ? " with" : " without") << " openat2";
        if (!openat2 && !opened) {
          EXPECT_EQ(opened.error(), c.refusal);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qetpack
