// decode-table, run as the binary: which table each SOURCE names and where the text goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>  // fmt::join
#include <gtest/gtest.h>

#include "content_fixture.h"
#include "formats/table_text.h"
#include "qetpack_fixture.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/qet_reader.h"
#include "test_tables.h"

namespace {

namespace fs = std::filesystem;
using qetpack::testing::base_table;
using qetpack::testing::kTableId;
using qetpack::testing::patch_table;
using qetpack::testing::RunResult;
using qetpack::testing::slurp;
using qetpack::testing::spit;
using quillmoor::testing::Invocation;
using quillmoor::testing::must;

// decode-table's text comes from the table text conversion; these pin which table each SOURCE
// names and where the text goes.
class DecodeTable : public qetpack::testing::ContentTest {
 protected:
  void expect_decoded(const RunResult& result, const std::string& table, bool json,
                      const std::string& what) {
    const auto bytes = std::as_bytes(std::span(table.data(), table.size()));
    auto text = json ? qetpack::table_to_json(bytes) : qetpack::table_to_tsv(bytes);
    ASSERT_TRUE(text) << what << ": " << text.error().message();
    EXPECT_EQ(result.status, 0) << what << ": " << result.err;
    EXPECT_EQ(result.out, *text) << what;
  }
};

TEST_F(DecodeTable, EachKindOfSourceGivesTheTableMimecatWouldRead) {
  fs::copy_file(path("content/base.qet"), path("renamed.bin"));  // an archive by its magic
  spit(path("table.bin"), base_table());
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin_bytes;
    std::string table;
  };
  const Case cases[] = {
      {{"decode-table", "content"}, std::nullopt, patch_table()},
      {{"decode-table", "content/base"}, std::nullopt, base_table()},
      {{"decode-table", "renamed.bin"}, std::nullopt, base_table()},
      {{"decode-table", "table.bin"}, std::nullopt, base_table()},
      {{"decode-table", "-"}, patch_table(), patch_table()},
      {{"decode-table", "-"}, slurp(path("content/base.qet")), base_table()},
      {{"decode-table", "--json", "content"}, std::nullopt, patch_table()},
  };
  for (const Case& c : cases) {
    Invocation invocation{c.args};
    invocation.stdin_bytes = c.stdin_bytes;
    const std::string what = fmt::format("{}", fmt::join(c.args, " "));
    expect_decoded(run(invocation), c.table, c.args[1] == "--json", what);
  }
}

// A FIFO, as a process substitution gives, cannot be read at a position: it is read as standard
// input is, whole, and told by its first bytes, whatever its name.
TEST_F(DecodeTable, AFifoIsReadAsStandardInputIs) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string table;
  };
  const Case cases[] = {
      {"fifo", slurp(path("content/base.qet")), base_table()},
      {"fifo.qet", slurp(path("content/base.qet")), base_table()},
      {"table-fifo", patch_table(), patch_table()},
  };
  for (const Case& c : cases) {
    const std::string fifo = path(c.name);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << c.name;
    std::thread writer([&] {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);  // a reader that left: EPIPE, not death
      const quillmoor::dat::FileDescriptor out(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
      if (out.get() >= 0) (void)quillmoor::dat::write_all(out.get(), c.bytes);
    });
    const RunResult result = run({"decode-table", c.name});
    // Should the run not have opened the FIFO, the writer still waits for a reader: give it one.
    const quillmoor::dat::FileDescriptor unblock(
        ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    writer.join();
    expect_decoded(result, c.table, false, c.name);
  }
}

TEST_F(DecodeTable, OutputFileAndFailures) {
  const RunResult to_file = run({"decode-table", "-o", "out.tsv", "content"});
  const std::string table = patch_table();
  const auto text = qetpack::table_to_tsv(std::as_bytes(std::span(table.data(), table.size())));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(slurp(path("out.tsv")), *text);

  fs::create_directory(path("lore"));
  fs::copy_file(path("content/lore.qet"), path("lore/lore.qet"));
  spit(path("table.bin"), base_table());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"decode-table", "ghost"},
       "Error: failed to open QET path ghost\n\nCaused by:\n    Could not resolve an QET archive from ghost.\n"},
      {{"decode-table", "lore"},
       "Error: Missing asset eor/portal:0x0E000007 (chat pose table) while reading client data from lore.\n"},
      {{"decode-table", "content/bad.qet"},
       "Error: failed to open QET archive content/bad.qet\n\nCaused by:\n    Invalid magic for format: QET\n"},
      {{"decode-table", "table.bin", "-o", "table.bin"},
       "Error: refusing to write table.bin: it is the source table.bin\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, 1) << c.args[1];
    EXPECT_EQ(result.err, c.err) << c.args[1];
  }
  EXPECT_EQ(slurp(path("table.bin")), base_table());
}

// decode-table | encode-table through the binary gives back the table's bytes: the sample content's
// tables (decoded from their archives), the largest table and one that strains the text.
TEST_F(DecodeTable, ThenEncodeTableGivesBackTheTableBytes) {
  struct Case {
    std::string name;
    std::string source;  // what decode-table reads
    std::string table;   // the bytes encode-table must write
  };
  std::vector<Case> cases;
  for (const char* archive : {"base.qet", "patch.qet"}) {
    const std::string source = fmt::format("{}/{}", SAMPLE_CONTENT_DIR, archive);
    auto reader = quillmoor::dat::QetReader::open(source);
    ASSERT_TRUE(reader) << archive << ": " << reader.error().message();
    auto table = reader->get_file_by_key({"eor/portal", kTableId});
    ASSERT_TRUE(table) << archive << ": " << table.error().message();
    cases.push_back({archive, source, std::string(table->as_chars())});
  }
  cases.push_back({"65,535 tokens", "full.bin", qetpack::testing::full_table()});
  cases.push_back(
      {"every encoding, awkward texts", "awkward.bin", qetpack::testing::awkward_table()});

  for (const Case& c : cases) {
    if (!c.source.starts_with('/')) spit(path(c.source), c.table);
    const RunResult decoded = run({"decode-table", c.source});
    ASSERT_EQ(decoded.status, 0) << c.name << ": " << decoded.err;
    Invocation encode{{"encode-table", "-", "-"}};
    encode.stdin_bytes = decoded.out;
    const RunResult encoded = run(encode);
    ASSERT_EQ(encoded.status, 0) << c.name << ": " << encoded.err;
    EXPECT_EQ(encoded.out, c.table) << c.name;
  }
}

}  // namespace
