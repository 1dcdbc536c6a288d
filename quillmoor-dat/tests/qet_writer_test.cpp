// The writer never wraps a value into a field too narrow for it.
#include <sys/mman.h>

#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/counters.h"
#include "quillmoor_testing/memfd.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/qet_archive_builder.h"
#include "quillmoor_testing/temp_dir.h"

namespace quillmoor::dat {
namespace {

using testing::TempDir;

// 2^32 + 60 readable bytes that cost no memory until touched: a writer that copied or wrapped
// them would show it.
class HugeView {
 public:
  static constexpr std::size_t kSize = (std::size_t{1} << 32) + 60;
  HugeView()
      : data_(::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                     0)) {}
  ~HugeView() {
    if (data_ != MAP_FAILED) ::munmap(data_, kSize);
  }
  bool ok() const { return data_ != MAP_FAILED; }
  std::string_view view() const { return {static_cast<const char*>(data_), kSize}; }

 private:
  void* data_;
};

TEST(QetWriterLimits, EntryOf4GiBIsRefusedNotWrapped) {
  const HugeView huge;
  ASSERT_TRUE(huge.ok());
  QetWriter w;
  w.add("eor/portal", 1, "fine").add("eor/portal", 2, huge.view()).add("eor/portal", 3, "after");
  const std::string message =
      "entry eor/portal:0x00000002 holds 4294967356 bytes; an entry holds at most 4294967295";

  auto built = w.build();
  ASSERT_FALSE(built);
  ASSERT_TRUE(built.error().is<DatError::Other>());
  EXPECT_EQ(built.error().get_if<DatError::Other>()->message, message);

  TempDir dir;
  const std::string path = dir.path() + "/out.qet";
  auto written = w.write_file(path);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), message);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace quillmoor::dat
