#include "quillmoor_content/repository.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "path_text.h"
#include "quillmoor_content/log.h"
#include "quillmoor_dat/qet_writer.h"
#include "temp_dir.h"

namespace quillmoor::content {
namespace {

using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Captures every admitted record; admits records down to `level`.
class RecordingSink : public LogSink {
 public:
  explicit RecordingSink(LogLevel level = LogLevel::Trace) : level_(level) { set_log_sink(this); }
  ~RecordingSink() override { set_log_sink(nullptr); }
  bool enabled(LogLevel level, std::string_view) const override { return level <= level_; }
  void log(LogLevel level, std::string_view target, std::string_view message) override {
    EXPECT_EQ(target, "quillmoor_content::repository");
    records.push_back(std::string(level == LogLevel::Warn ? "WARN " : "INFO ") + std::string(message));
  }
  std::vector<std::string> records;

 private:
  LogLevel level_;
};

std::string archive_with(std::initializer_list<std::string_view> namespaces) {
  dat::QetWriter writer;
  for (std::string_view ns : namespaces) writer.add(ns, 1, "x");
  return writer.build();
}

struct CandidateCase {
  const char* path;
  const char* candidate;
};

TEST(PathText, CandidateReplacesOrAddsTheExtension) {
  const CandidateCase cases[] = {
      {"client", "client.qet"},   {"client.dat", "client.qet"}, {"client.QET", "client.qet"},
      {"client.", "client.qet"},  {"client/", "client.qet"},    {"dir/client.tar.gz", "dir/client.tar.qet"},
      {".hidden", ".hidden.qet"}, {"/", "/"},                   {"ghost/..", "ghost/.."},
      {"a/.", "a.qet"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_qet_extension(c.path), c.candidate) << c.path;
}

TEST(PathText, QetExtensionIsExactAndLowerCase) {
  EXPECT_TRUE(has_qet_extension("a.qet"));
  EXPECT_TRUE(has_qet_extension("..qet"));
  EXPECT_TRUE(has_qet_extension("client.qet/"));
  EXPECT_FALSE(has_qet_extension(".qet"));
  EXPECT_FALSE(has_qet_extension("a.QET"));
  EXPECT_FALSE(has_qet_extension("a.qet2"));
}

TEST(FromQetDir, OrdersByNamespaceCountThenNameBytes) {
  TempDir dir;
  dir.write("a.qet", archive_with({"eor/portal"}));
  dir.write("b.qet", archive_with({"eor/portal", "zz"}));
  dir.write("A.qet", archive_with({"eor/portal"}));
  dir.write("a_.qet", archive_with({"eor/portal"}));
  RecordingSink sink;
  auto repo = ContentRepository::from_qet_dir(dir.path());
  ASSERT_TRUE(repo) << repo.error().message();
  EXPECT_EQ(repo->sources().size(), 4u);
  EXPECT_EQ(repo->origin(), dir.path());
  const std::string d = dir.path();
  EXPECT_THAT(sink.records, ElementsAre("INFO Mounted content source " + d + "/b.qet with namespaces [eor/portal, zz]",
                                        "INFO Mounted content source " + d + "/A.qet with namespaces [eor/portal]",
                                        "INFO Mounted content source " + d + "/a.qet with namespaces [eor/portal]",
                                        "INFO Mounted content source " + d + "/a_.qet with namespaces [eor/portal]"));
}

TEST(FromQetDir, SkipsBadAndEmptyArchivesWithWarningsBeforeMounting) {
  TempDir dir;
  dir.write("bad.qet", "not an archive at all, but long enough");
  dir.write("empty.qet", dat::QetWriter().build());
  dir.write("good.qet", archive_with({"eor/portal"}));
  dir.write("upper.QET", "ignored without a word");
  dir.write("notes.txt", "ignored");
  ::mkdir(dir.file("sub.qet").c_str(), 0755);
  ::mkdir(dir.file("deeper").c_str(), 0755);
  dir.write("deeper/hidden.qet", archive_with({"eor/portal"}));
  RecordingSink sink;
  auto repo = ContentRepository::from_qet_dir(dir.path());
  ASSERT_TRUE(repo) << repo.error().message();
  EXPECT_EQ(repo->sources().size(), 1u);
  ASSERT_EQ(sink.records.size(), 4u);
  // Warnings come in listing order, which the file system decides; the mount line comes last.
  std::vector<std::string> warnings(sink.records.begin(), sink.records.end() - 1);
  std::sort(warnings.begin(), warnings.end());
  const std::string d = dir.path();
  EXPECT_THAT(warnings, ElementsAre("WARN Could not open QET archive " + d + "/bad.qet: Invalid magic for format: QET",
                                    "WARN Could not open QET archive " + d + "/sub.qet: IO error: Is a directory (os error 21)",
                                    "WARN Skipping QET archive " + d + "/empty.qet because it exposes no namespaces"));
  EXPECT_EQ(sink.records.back(), "INFO Mounted content source " + d + "/good.qet with namespaces [eor/portal]");
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(FromQetDir, KeepsOnlyMountedArchivesOpen) {
  TempDir dir;
  dir.write("bad.qet", "QET\0\x09\0\0\0 and the rest of a header");
  dir.write("empty.qet", dat::QetWriter().build());
  dir.write("good.qet", archive_with({"eor/portal"}));
  const std::size_t before = open_descriptors();
  {
    auto repo = ContentRepository::from_qet_dir(dir.path());
    ASSERT_TRUE(repo);
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// A FIFO opened for reading would wait for a writer forever; the scan must pass it by.
TEST(FromQetDir, FifoNamedLikeAnArchiveDoesNotBlock) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("x.qet").c_str(), 0644), 0);
  dir.write("good.qet", archive_with({"eor/portal"}));
  RecordingSink sink(LogLevel::Warn);
  auto repo = ContentRepository::from_qet_dir(dir.path());
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->sources().size(), 1u);
  EXPECT_THAT(sink.records, ElementsAre("WARN Could not open QET archive " + dir.file("x.qet") +
                                        ": IO error: Illegal seek (os error 29)"));
  auto single = ContentRepository::from_qet_path(dir.file("x"));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(),
            "Could not open QET archive " + dir.file("x.qet") + ": IO error: Illegal seek (os error 29)");
}

TEST(FromQetDir, NamespaceListIsNotBuiltWhenInfoIsOff) {
  TempDir dir;
  dir.write("good.qet", archive_with({"eor/portal"}));
  RecordingSink sink(LogLevel::Warn);
  ASSERT_TRUE(ContentRepository::from_qet_dir(dir.path()));
  EXPECT_THAT(sink.records, IsEmpty());
}

TEST(FromQetDir, EmptyDirectoryMountsNothing) {
  TempDir dir;
  RecordingSink sink;
  auto repo = ContentRepository::from_qet_dir(dir.path());
  ASSERT_TRUE(repo);
  EXPECT_THAT(repo->sources(), IsEmpty());
  EXPECT_THAT(sink.records, IsEmpty());
}

TEST(FromQetDir, RejectsWhatIsNotADirectory) {
  TempDir dir;
  const std::string file = dir.write("plain.qet", archive_with({"eor/portal"}));
  for (const std::string& path : {file, dir.file("missing")}) {
    auto repo = ContentRepository::from_qet_dir(path);
    ASSERT_FALSE(repo);
    EXPECT_EQ(repo.error().message(), "Expected an QET directory but " + path + " is not a directory.");
    EXPECT_THAT(repo.error().causes(), IsEmpty());
  }
}

TEST(FromQetPath, FindsTheCandidateAndNamesItAsOrigin) {
  TempDir dir;
  dir.write("client.qet", archive_with({"eor/portal"}));
  for (const char* given : {"client", "client.dat", "client.QET", "client.", "client.qet"}) {
    auto repo = ContentRepository::from_qet_path(dir.file(given));
    ASSERT_TRUE(repo) << given << ": " << repo.error().message();
    EXPECT_EQ(repo->sources().size(), 1u);
    EXPECT_EQ(repo->origin(), dir.file("client.qet"));
  }
}

TEST(FromQetPath, FailuresNameThePath) {
  TempDir dir;
  dir.write("bad.qet", "QEX\0");
  dir.write("empty.qet", dat::QetWriter().build());
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir.file("ghost"), "Could not resolve an QET archive from " + dir.file("ghost") + "."},
      {dir.file("bad.qet"), "Could not open QET archive " + dir.file("bad.qet") + ": IO error: failed to fill whole buffer"},
      {dir.file("empty"), "QET archive " + dir.file("empty.qet") + " exposes no namespaces."},
      {dir.file("gone.qet"), "Could not open QET archive " + dir.file("gone.qet") + ": Failed to open file at " +
                                 dir.file("gone.qet") + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto repo = ContentRepository::from_qet_path(c.path);
    ASSERT_FALSE(repo) << c.path;
    EXPECT_EQ(repo.error().message(), c.message);
  }
}

TEST(MissingAssetError, WithAndWithoutOrigin) {
  const dat::ResourceKey key{"eor/portal", 0x0E000007};
  EXPECT_EQ(missing_asset_error(key, "chat pose table", std::string("/srv/client")).message(),
            "Missing asset eor/portal:0x0E000007 (chat pose table) while reading client data from /srv/client.");
  EXPECT_EQ(missing_asset_error(key, "chat pose table", std::nullopt).message(),
            "Missing asset eor/portal:0x0E000007 (chat pose table) in the mounted resource namespaces.");
}

}  // namespace
}  // namespace quillmoor::content

namespace quillmoor::content {
namespace {

// Tools explain the precedence from these lists, so they must say exactly what the scan did.
TEST(ContentRepositoryArchives, PathsInPrecedenceOrderAndSkipsWithTheirWarnings) {
  TempDir dir;
  dir.write("a.qet", archive_with({"eor/portal"}));
  dir.write("b.qet", archive_with({"eor/portal", "zz"}));
  dir.write("bad.qet", "not an archive at all, but long enough");
  dir.write("empty.qet", dat::QetWriter().build());
  RecordingSink sink(LogLevel::Warn);
  auto repo = ContentRepository::from_qet_dir(dir.path());
  ASSERT_TRUE(repo) << repo.error().message();

  ASSERT_EQ(repo->archives().size(), 2u);
  EXPECT_EQ(repo->archives()[0].path, dir.file("b.qet"));
  EXPECT_EQ(repo->archives()[1].path, dir.file("a.qet"));
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(repo->archives()[i].reader.get(), repo->sources()[i].get());

  std::vector<std::string> skipped;
  for (const auto& s : repo->skipped()) skipped.push_back("WARN " + s.reason);
  EXPECT_EQ(skipped, sink.records);  // the same words, in the same order
  std::vector<std::string> paths;
  for (const auto& s : repo->skipped()) paths.push_back(s.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_THAT(paths, ElementsAre(dir.file("bad.qet"), dir.file("empty.qet")));
}

TEST(ContentRepositoryArchives, SingleArchiveIsTheCandidateMounted) {
  TempDir dir;
  dir.write("client.qet", archive_with({"eor/portal"}));
  auto repo = ContentRepository::from_qet_path(dir.file("client.dat"));
  ASSERT_TRUE(repo) << repo.error().message();
  ASSERT_EQ(repo->archives().size(), 1u);
  EXPECT_EQ(repo->archives()[0].path, dir.file("client.qet"));
  EXPECT_THAT(repo->skipped(), IsEmpty());
}

TEST(QetArchivePath, TheArchiveFromQetPathWouldOpen) {
  TempDir dir;
  dir.write("client.qet", archive_with({"eor/portal"}));
  EXPECT_EQ(qet_archive_path(dir.file("client")), dir.file("client.qet"));
  EXPECT_EQ(qet_archive_path(dir.file("client.dat")), dir.file("client.qet"));
  EXPECT_EQ(qet_archive_path(dir.file("gone.qet")), dir.file("gone.qet"));  // opening then says why not
  EXPECT_EQ(qet_archive_path(dir.file("ghost")), std::nullopt);
}

}  // namespace
}  // namespace quillmoor::content
