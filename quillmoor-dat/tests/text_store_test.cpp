#include "table/text_store.h"

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmoor_dat/client_text.h"
#include "quillmoor_testing/counters.h"
#include "quillmoor_testing/must.h"
#include "system/env.h"

namespace quillmoor::dat {
namespace {

std::string_view decoded(std::string_view in, TextStore& store) {
  const auto text = store.decode(in);
  EXPECT_TRUE(text) << "no room for " << in.size() << " bytes";
  return text.value_or("");
}

// Decoded texts lie next to each other: the room a decode did not use goes back, and no text
// overwrites another.
TEST(TextStore, ChangedTextsKeepTheirBytesPacked) {
  TextStore store;
  ASSERT_TRUE(store.reserve(max_decoded_size(2000 * 8)));
  std::vector<std::string_view> views;
  std::size_t written = 0;
  for (int i = 0; i < 2000; ++i) {
    views.push_back(decoded("\x93" + std::to_string(i) + "\x94", store));
    written += views.back().size();
  }
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(views[i], "\u201C" + std::to_string(i) + "\u201D");
  EXPECT_EQ(store.arena().used(), written);
}

TEST(TextStore, BigTextBetweenSmallOnes) {
  TextStore store;
  const std::string big_in(40000, '\xE9');
  ASSERT_TRUE(store.reserve(max_decoded_size(big_in.size() + 2)));
  const std::string_view small = decoded("\x93", store);
  const std::string_view big = decoded(big_in, store);
  const std::string_view after = decoded("\x94", store);
  EXPECT_EQ(small, "\u201C");
  EXPECT_EQ(after, "\u201D");
  ASSERT_EQ(big.size(), 80000u);
  EXPECT_EQ(big.substr(0, 2), "\u00E9");
  EXPECT_EQ(big.substr(79998), "\u00E9");
}

// A ref names the same bytes as the view it came from, whether they lie in the source or were
// decoded into the arena.
TEST(TextStore, RefsViewTheirTexts) {
  const std::string source = "plain\x93quoted\x94";
  TextStore store(quillmoor::testing::must(
      ByteBuffer::copy_of(std::as_bytes(std::span(source.data(), source.size())))));
  ASSERT_TRUE(store.reserve(max_decoded_size(source.size())));
  const auto bytes = store.source();
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string_view plain = decoded(all.substr(0, 5), store);
  const std::string_view quoted = decoded(all.substr(5), store);
  EXPECT_EQ(plain.data(), all.data());  // decodes to itself: a part of the source
  EXPECT_EQ(quoted, "\u201Cquoted\u201D");
  EXPECT_EQ(store.view(store.ref(plain)), "plain");
  EXPECT_EQ(store.view(store.ref(quoted)), "\u201Cquoted\u201D");
  EXPECT_EQ(store.view(store.ref(quoted)).data(), quoted.data());
  EXPECT_EQ(store.view(TextRef()), "");
}

TEST(TextStore, FullReservationRefusesInsteadOfOverflowing) {
  TextStore store;
  ASSERT_TRUE(store.reserve(10));
  EXPECT_EQ(store.keep("0123456789"), "0123456789");
  EXPECT_EQ(store.keep("x"), std::nullopt);
  EXPECT_EQ(store.decode("\xE9"), std::nullopt);
  EXPECT_EQ(TextStore().keep("x"), std::nullopt);  // never reserved
}

// For its life, records how far the library's commits ahead (MADV_POPULATE_WRITE) reach.
class CommitReach final : public Env {
 public:
  CommitReach() : previous_(set_env(this)) {}
  ~CommitReach() override { set_env(previous_); }
  CommitReach(const CommitReach&) = delete;
  CommitReach& operator=(const CommitReach&) = delete;

  int advise(void* p, std::size_t size, int advice) noexcept override {
    constexpr int kPopulateWrite = 23;  // which older headers lack
    if (advice == kPopulateWrite)
      reach_ = std::max(reach_, static_cast<const std::byte*>(p) + size);
    return Env::advise(p, size, advice);
  }
  const std::byte* reach() const noexcept { return reach_; }

 private:
  Env* previous_;
  const std::byte* reach_ = nullptr;
};

// Past the tables' huge pages, a take commits its pages ahead. A decode takes room for three times
// its bytes and gives back what it did not write; were that room committed whole, the last text
// of a table could commit up to 128 KiB it never writes, past the last huge page the old layout
// touched.
TEST(TextStore, ADecodeCommitsAboutWhatItWritesNotItsBound) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows commits a buffer's pages without the advice this test watches";
#endif
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kCommitStep = std::size_t{64} << 10;
  TextStore store;
  ASSERT_TRUE(store.reserve(8 * kMiB, 0));  // no tables: small pages from 2 MiB on
  ASSERT_NE(store.arena().take(2 * kMiB, 1), nullptr);
  const CommitReach commits;
  const std::string body(60000, 'a');
  std::string utf16 = "\xFF\xFE";
  for (int i = 0; i < 30000; ++i) utf16 += std::string("a\0", 2);
  const struct {
    const char* name;
    std::string stored;
    std::string decoded;
  } cases[] = {
      {"windows-1252", body + "\xE9", body + "\u00E9"},
      {"UTF-8", "\xEF\xBB\xBF" + body + "\xFF", body + "\uFFFD"},
      {"UTF-16", utf16, std::string(30000, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoded(c.stored, store), c.decoded) << c.name;
    ASSERT_NE(commits.reach(), nullptr) << c.name;
    EXPECT_LE(static_cast<std::size_t>(commits.reach() - store.arena().base()),
              store.arena().used() + kCommitStep)
        << c.name;
  }
}

// A ref holds a 40-bit offset: source and arena past 2^40 bytes are refused on arithmetic alone,
// before any memory is asked for.
TEST(TextStore, ReservationPastWhatARefAddressesAsksForNoMemory) {
  TextStore store(quillmoor::testing::must(ByteBuffer::copy_of(std::as_bytes(std::span("x", 1)))));
  const testing::LargestAllocation largest;
  const auto reserved = store.reserve(std::size_t{1} << 40);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().os_code(), ENOMEM);
  EXPECT_LT(largest.bytes(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace quillmoor::dat
