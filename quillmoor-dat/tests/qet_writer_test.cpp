// The writer streams archives from sources, compresses on several threads without the archive
// depending on them, and never wraps a value into a field too narrow for it.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/counters.h"
#include "quillmoor_testing/memfd.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/qet_archive_builder.h"
#include "quillmoor_testing/temp_dir.h"

namespace quillmoor::dat {
namespace {

using testing::must;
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

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Text that compresses, so that frames and pools have work to do.
std::string sample(std::size_t n, unsigned seed) {
  std::string s;
  for (std::uint64_t i = seed; s.size() < n; ++i)
    s += "line " + std::to_string(i * 2654435761u % 977) + "\n";
  s.resize(n);
  return s;
}

// A stream that says nothing of its size and gives its bytes a few at a time, as a pipe does.
class TrickleSource final : public QetEntrySource {
 public:
  explicit TrickleSource(std::string_view bytes) : bytes_(bytes) {}
  std::string name() const override { return "trickle"; }
  tl::expected<std::size_t, IoError> read(std::span<char> out) override {
    const std::size_t n = std::min({out.size(), bytes_.size(), std::size_t{70000}});
    std::copy_n(bytes_.data(), n, out.data());
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

struct Input {
  std::string label;
  std::uint32_t id;
  std::string data;
  QetEntryOptions options;
};

// Streamed to a memfd, each source opened when its turn comes.
std::string streamed(const std::vector<Input>& inputs, unsigned jobs, bool sizes_known) {
  QetArchiveWriter writer(jobs);
  for (const Input& input : inputs) {
    writer.add(
        input.label, input.id,
        [&input, sizes_known]() -> tl::expected<std::unique_ptr<QetEntrySource>, QetWriteFailure> {
          if (sizes_known) return source_from_bytes(input.data);
          return std::make_unique<TrickleSource>(input.data);
        },
        input.options);
  }
  const FileDescriptor memory(::memfd_create("streamed", MFD_CLOEXEC));
  must(writer.write_to(memory.get()));
  std::string out(static_cast<std::size_t>(must(file_length(memory))), '\0');
  must(read_exact_at(memory, std::as_writable_bytes(std::span(out.data(), out.size())), 0));
  return out;
}

QetWriter in_memory(const std::vector<Input>& inputs) {
  QetWriter w;
  for (const Input& input : inputs) w.add(input.label, input.id, input.data, input.options);
  return w;
}

// Archives without compressed entries are what the writer made before it streamed, to the byte:
// stored bytes in index order, then the metadata, then the index.
TEST(QetArchiveWriter, StoredEntriesGiveTheArchiveOfBefore) {
  const std::string before = unhex(
      "514554000200000004000000a1000000000000007c0000006e696e656475706f6e6574776f03000000610000"
      "0000000000000000000000000000000000000000000000000000000000000000000200000062000000000000"
      "0000000000000000000000000000000000000000000000000002000000020000006300000000000000000000"
      "0000000000000000000000000000000000000000000400000000000000610000000000000000000000000000"
      "0000000000000000000000000000000000090000000000000018000000000000000400000004000000040300"
      "00610000000000000000000000000000000000000000000000000000000000000009000000000000001c0000"
      "0000000000030000000300000000000000620000000000000000000000000000000000000000000000000000"
      "000000000001000000000000001f000000000000000300000003000000800000006200000000000000000000"
      "0000000000000000000000000000000000000000000200000007000000220000000000000003000000030000"
      "0000000000");
  const std::vector<Input> inputs = {
      {"b", 2, "two", {.type_id = 7}},
      {"a", 9, "nine", {.fallback = true, .storage_id = 3}},
      {"b", 1, "one", {.ignored_flags = 0x80}},
      {"a", 9, "dup", {}},
  };
  EXPECT_EQ(must(in_memory(inputs).add_namespace("c").build()), before);
  QetWriter without_c = in_memory(inputs);
  const std::string expected = must(without_c.build());
  for (const unsigned jobs : {1U, 2U}) {
    for (const bool sizes_known : {true, false})
      EXPECT_EQ(streamed(inputs, jobs, sizes_known), expected) << jobs << sizes_known;
  }
}

// Whatever the threads and the sources, the entries hold their inputs' bytes and flags, in index
// order; entries small enough to compress whole are the frames one-shot compression gives. The
// expectation is made from the inputs, not by the writer: build() runs the same code.
TEST(QetArchiveWriter, CompressedEntriesHoldTheirInputsWhateverTheThreads) {
  std::vector<Input> inputs;
  for (std::uint32_t i = 0; i < 40; ++i)
    inputs.push_back({i % 3 == 0 ? "eor/portal" : "lore",
                      100 - i % 20,  // each id twice
                      sample(i * 997, i),
                      {.compress = i % 4 != 0, .level = 1 + static_cast<int>(i % 5)}});
  inputs.push_back({"big", 1, sample(9 << 20, 7), {.compress = true}});  // three pieces
  inputs.push_back({"big", 2, std::string(64, 'x'), {.compress = true, .level = 99}});  // bad level

  // (label, id, compressed, size, hash of the bytes, stored size of a one-shot frame or 0 where
  // not judged); the bytes themselves would flood a failure's report.
  using Row = std::tuple<std::string, std::uint32_t, bool, std::size_t, std::size_t, std::size_t>;
  const auto digest = [](std::string_view bytes) { return std::hash<std::string_view>{}(bytes); };
  std::vector<Row> expected;
  for (const Input& in : inputs) {
    std::size_t frame_size = 0;
    if (in.options.compress && in.data.size() <= (4U << 20) && in.options.level <= 22) {
      std::string frame(ZSTD_compressBound(in.data.size()), '\0');
      frame_size = ZSTD_compress(frame.data(), frame.size(), in.data.data(), in.data.size(),
                                 in.options.level);
    }
    expected.emplace_back(in.label, in.id, in.options.compress, in.data.size(), digest(in.data),
                          frame_size);
  }
  std::stable_sort(expected.begin(), expected.end(), [](const Row& a, const Row& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });

  const auto rows = [&](const std::string& archive) {
    const QetReader r = must(testing::open_bytes(archive));
    std::vector<Row> out;
    std::size_t i = 0;
    must(r.for_each_entry([&](const QetReader::EntryInfo& e) {
      const bool judged = i < expected.size() && std::get<5>(expected[i]) != 0;
      const char* label = reinterpret_cast<const char*>(e.namespace_bytes.data());
      const std::string bytes(must(r.read_entry(e)).as_chars());
      out.emplace_back(std::string(label, ::strnlen(label, e.namespace_bytes.size())), e.file_id,
                       e.is_compressed(), bytes.size(), digest(bytes), judged ? e.comp_size : 0);
      ++i;
      return true;
    }));
    return out;
  };
  EXPECT_EQ(rows(must(in_memory(inputs).build())), expected);
  for (const unsigned jobs : {1U, 2U, 3U}) {
    for (const bool sizes_known : {true, false})
      EXPECT_EQ(rows(streamed(inputs, jobs, sizes_known)), expected) << jobs << sizes_known;
  }
}

// Counts what the writer takes from it.
class CountedSource final : public QetEntrySource {
 public:
  CountedSource(std::string_view bytes, std::size_t& taken) : bytes_(bytes), taken_(taken) {}
  std::string name() const override { return "counted"; }
  tl::expected<std::size_t, IoError> read(std::span<char> out) override {
    const std::size_t n = std::min(out.size(), bytes_.size());
    std::copy_n(bytes_.data(), n, out.data());
    bytes_.remove_prefix(n);
    taken_ += n;
    return n;
  }
  std::optional<std::uint64_t> size_hint() const noexcept override { return bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t& taken_;
};

// A stop ends the write at the next entry, piece or chunk: the rest is never read, and the write
// fails with kStopped, whatever the threads.
TEST(QetArchiveWriter, StopEndsTheWriteBeforeTheRestIsRead) {
  const struct {
    const char* name;
    std::vector<Input> inputs;
  } cases[] = {
      {"pieces of a compressed entry", {{"big", 1, sample(12 << 20, 1), {.compress = true}}}},
      {"chunks of a stored entry", {{"big", 1, sample(3 << 20, 2), {}}}},
      {"entries", {{"a", 1, "one", {}}, {"a", 2, "two", {}}, {"a", 3, "three", {}}}},
  };
  for (const auto& c : cases) {
    for (const unsigned jobs : {1U, 2U}) {
      std::size_t taken = 0, total = 0, asked = 0;
      QetArchiveWriter writer(jobs);
      for (const Input& input : c.inputs) {
        total += input.data.size();
        writer.add(
            input.label, input.id,
            [&]() -> tl::expected<std::unique_ptr<QetEntrySource>, QetWriteFailure> {
              return std::make_unique<CountedSource>(input.data, taken);
            },
            input.options);
      }
      writer.stop_when([&] { return ++asked > 2; });
      const FileDescriptor memory(::memfd_create("stopped", MFD_CLOEXEC));
      auto written = writer.write_to(memory.get());
      ASSERT_FALSE(written) << c.name << jobs;
      EXPECT_EQ(written.error().cause, QetArchiveWriter::kStopped) << c.name << jobs;
      EXPECT_FALSE(written.error().source) << c.name << jobs;
      EXPECT_LT(taken, total) << c.name << jobs;
      EXPECT_GT(taken, 0U) << c.name << jobs;
    }
  }
}

// Every record copied as it is stored gives back the archive to the byte: compressed bytes are
// not compressed again, and the record's size, flags and ids are the ones given.
TEST(QetArchiveWriter, EntriesCopiedAsStoredGiveBackTheArchive) {
  QetWriter w;
  w.add("b", 2, std::string(9000, 'z'), {.compress = true, .type_id = 7})
      .add("a", 9, "nine", {.fallback = true, .storage_id = 3, .ignored_flags = 0x80})
      .add("a", 9, sample(5000, 3), {.compress = true, .level = 19})
      .add_namespace("c");
  const std::string original = must(w.build());
  const QetReader reader = must(testing::open_bytes(original));
  std::vector<std::pair<QetReader::EntryInfo, std::string>> stored;
  ASSERT_TRUE(reader.for_each_entry([&](const QetReader::EntryInfo& e) {
    std::string bytes(e.comp_size, '\0');
    must(reader.read_stored(e, 0, std::as_writable_bytes(std::span(bytes))));
    stored.emplace_back(e, std::move(bytes));
    return true;
  }));
  QetArchiveWriter copy;
  copy.add_namespace("c");
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto& [e, bytes] = stored[i];
    copy.add_stored(
        i < 2 ? "a" : "b", e.file_id,  // the index is sorted: a's run comes first
        [&bytes]() -> tl::expected<std::unique_ptr<QetEntrySource>, QetWriteFailure> {
          return source_from_bytes(bytes);
        },
        {.compress = e.is_compressed(),
         .fallback = e.is_fallback(),
         .type_id = e.type_id,
         .storage_id = e.storage_id,
         .ignored_flags = e.ignored_flags()},
        e.size);
  }
  const FileDescriptor memory(::memfd_create("copied", MFD_CLOEXEC));
  must(copy.write_to(memory.get()));
  std::string out(static_cast<std::size_t>(must(file_length(memory))), '\0');
  must(read_exact_at(memory, std::as_writable_bytes(std::span(out.data(), out.size())), 0));
  EXPECT_EQ(out, original);
}

}  // namespace
}  // namespace quillmoor::dat
