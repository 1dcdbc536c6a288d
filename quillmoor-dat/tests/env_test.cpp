// The system environment's large buffers: huge pages and committing ahead are only a faster way to
// the same bytes, and no memory at all is an error value.
#include "system/env.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/memory_refusal.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/qet_archive_builder.h"

namespace quillmoor::dat {
namespace {

using testing::MemoryRefusal;
using testing::must;

// Text that compresses like the real thing, big enough for buffers on the huge-page path.
std::string sample_bytes(std::size_t n) {
  std::string s;
  for (std::uint64_t i = 0; s.size() < n; ++i)
    s += "row " + std::to_string(i * 2654435761u % 100000) + " says hello\n";
  s.resize(n);
  return s;
}

QetReader archive(const std::string& data) {
  QetWriter w;
  w.add("ns", 1, data).add("ns", 2, data, {.compress = true});
  return must(testing::open_bytes(must(w.build())));
}

TEST(EnvAllocate, BuffersTouchedWholeKeepEveryByte) {
  for (const std::size_t size :
       {std::size_t{100}, std::size_t{1} << 20, (std::size_t{5} << 20) + 123}) {
    void* p = env().allocate(size, size / 2);
    ASSERT_NE(p, nullptr) << size;
    std::memset(p, 0x5A, size);
    EXPECT_EQ(static_cast<unsigned char*>(p)[size - 1], 0x5A);
    env().release(p, size);
  }
}

// Where the system refuses huge pages and committing ahead, entries read back byte for byte.
TEST(EnvAllocate, RefusedAdviceGivesTheSameEntries) {
  const std::string data = sample_bytes(5 << 20);
  const QetReader reader = archive(data);
  const MemoryRefusal refusal(MemoryRefusal::What::Advice);
  EXPECT_EQ(must(reader.get_file_by_key({"ns", 1})).as_chars(), data);
  EXPECT_EQ(must(reader.get_file_by_key({"ns", 2})).as_chars(), data);
  EXPECT_GT(refusal.refused(), 0u);  // the fallback was taken
}

// No memory for a buffer sized by the file is the system's ENOMEM, never an exception.
TEST(EnvAllocate, RefusedMemoryIsAnErrorValue) {
  const std::string data = sample_bytes(5 << 20);
  const QetReader reader = archive(data);
  ChatPoseTableWriter table;
  for (int i = 0; i < 20000; ++i)
    table.add_token("token" + std::to_string(i), "Pose" + std::to_string(i % 700));
  const std::string table_bytes = must(table.build());

  const MemoryRefusal refusal(MemoryRefusal::What::Mapping);
  for (const std::uint32_t id : {1, 2}) {
    auto bytes = reader.get_file_by_key({"ns", id});
    ASSERT_FALSE(bytes) << id;
    EXPECT_EQ(bytes.error().message(), "IO error: Cannot allocate memory (os error 12)") << id;
  }
  // The table's bytes fit, the room for its decoded texts and maps does not.
  auto decoded = decode_chat_pose_table(
      quillmoor::testing::must(ByteBuffer::copy_of(std::as_bytes(std::span(table_bytes)))));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), "Cannot allocate memory (os error 12)");
  EXPECT_TRUE(decoded.error().frames().empty());
}

}  // namespace
}  // namespace quillmoor::dat
