// Content laid out like the sample, for the verbs that read content as mimecat mounts it: a base
// archive holding the chat pose table as a fallback entry and a patch archive that wins.
#pragma once

#include <sys/mman.h>  // memfd_create
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "qetpack_fixture.h"
#include "qetpack_io.h"
#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/must.h"

namespace qetpack::testing {

inline constexpr std::uint32_t kTableId = 0x0E000007;

// What `verb` printed, run in this process with standard output a file until it returns.
template <typename Verb>
inline std::pair<qetpack::Outcome, std::string> printed(Verb verb) {
  using quillmoor::dat::FileDescriptor;
  std::fflush(stdout);
  const FileDescriptor saved(::dup(STDOUT_FILENO));
  const FileDescriptor file(::memfd_create("stdout", MFD_CLOEXEC));
  if (saved.get() < 0 || file.get() < 0 || ::dup2(file.get(), STDOUT_FILENO) < 0) {
    ADD_FAILURE() << "standard output cannot be caught";
    return {qetpack::kExitSuccess, ""};
  }
  qetpack::Outcome outcome = [&] {
    qetpack::Stdout out;
    qetpack::Outcome ended = verb(out);
    out.flush();
    return ended;
  }();
  ::dup2(saved.get(), STDOUT_FILENO);
  std::string text(static_cast<std::size_t>(::lseek(file.get(), 0, SEEK_CUR)), '\0');
  if (::pread(file.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    ADD_FAILURE() << "standard output cannot be read back";
  return {std::move(outcome), std::move(text)};
}

inline std::string base_table() {
  return quillmoor::testing::must(quillmoor::dat::ChatPoseTableWriter()
                                      .set_id(kTableId)
                                      .add_token("wave", "Wave")
                                      .add_token("curtsy", "Bow")
                                      .add_token("ghost", "Nowhere")
                                      .add_pose("Wave", "You wave.", "%n waves.")
                                      .add_pose("Bow", "You bow.", "%n bows.")
                                      .add_pose("Quiet", "You think.", "")
                                      .build());
}

inline std::string patch_table() {
  return quillmoor::testing::must(quillmoor::dat::ChatPoseTableWriter()
                                      .set_id(kTableId)
                                      .add_token("wave", "Wave")
                                      .add_token("curtsy", "Curtsy")
                                      .add_token("hi", "Wave")
                                      .add_pose("Wave", "You wave.", "%n waves.")
                                      .add_pose("Bow", "You bow.", "%n bows \"low\"\tand long.")
                                      .add_pose("Curtsy", "You curtsy.", "%n curtsies.")
                                      .build());
}

class ContentTest : public QetpackTest {
 protected:
  // content/: base.qet (two namespaces, the table as a compressed fallback entry), lore.qet (one
  // namespace, no table), patch.qet (the patched table, regular) and bad.qet (not an archive).
  void SetUp() override {
    QetpackTest::SetUp();
    std::filesystem::create_directory(path("content"));
    spit(path("content/base.qet"),
         quillmoor::testing::must(
             quillmoor::dat::QetWriter()
                 .add("eor/portal", kTableId, base_table(), {.compress = true, .fallback = true})
                 .add("eor/lore", 0x10000001, "welcome")
                 .build()));
    spit(path("content/lore.qet"),
         quillmoor::testing::must(
             quillmoor::dat::QetWriter().add("eor/lore", 0x10000001, "other welcome").build()));
    spit(path("content/patch.qet"),
         quillmoor::testing::must(
             quillmoor::dat::QetWriter().add("eor/portal", kTableId, patch_table()).build()));
    spit(path("content/bad.qet"), "not an archive, but long enough to hold a header");
  }
};

}  // namespace qetpack::testing
