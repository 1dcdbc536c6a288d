#include "qetpack_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillmoor_dat/file_descriptor.h"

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

}  // namespace
}  // namespace qetpack
