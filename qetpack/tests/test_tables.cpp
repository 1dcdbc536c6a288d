/*
 * Builds two chat pose tables as byte strings: a short one of awkward texts, and one filled by a
 * loop to 65,535 tokens and as many poses. Both fill a ChatPoseTableWriter in a fixed order and
 * pass what build() returns through must(), so callers get the bytes and no result to unwrap.
 * Neither keeps state between calls.
 */
#include "test_tables.h"

#include <cstddef>

#include <fmt/format.h>

#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_testing/must.h"

namespace qetpack::testing {

using namespace std::string_literals;
using quillmoor::dat::ChatPoseTableWriter;
using quillmoor::testing::must;

// Literals with the s suffix carry their length, so a NUL inside them stays part of the text. Some
// literals are split in two because a \x escape takes in every hex digit that follows: \xBF joined
// to "bad" would swallow all three letters.
std::string awkward_table() {
  // The four bytes of the id all differ, so a wrong byte order shows: it would read back as
  // 0x04030201.
  return must(ChatPoseTableWriter()
                  .set_id(0x01020304)
                  .set_ignored_words(0xBEEF, 0x0001)
                  .add_token("wave", "Wave")
                  .add_token("", "")     // a line of empty fields
                  .add_token("  ", " ")  // a line of spaces
                  .add_token("#not a comment", "[not a section]")
                  .add_token("\xEF\xBB\xBFwave", "Again")  // the same key in another encoding
                  .add_token("wave", "Third")              // and once more
                  .add_token("\x93quoted\x94\x81",
                             "\xEF\xBB\xBF"
                             "caf\xC3\xA9")
                  .add_token("", "")  // repeats of lines that need care at the start
                  .add_token("#not a comment", "")
                  .add_pose("Wave", "tab\there", "line\nbreak\r")
                  .add_pose(" => ", "nul\0byte"s, "back\\slash")
                  .add_pose("\xEF\xBB\xBF",
                            "\xEF\xBB\xBF"
                            "bad \xE9 utf-8 \xC3",
                            "\xEF\xBB\xBF\xF0\x9F\x98\x80")
                  .add_pose("\xFF\xFE\x00\xD8"
                            "A\0"s,
                            "\xFE\xFF\xDC\x00\0B"s,
                            "\xFF\xFE"
                            "A\0B")  // lone surrogates, odd length
                  .add_pose("\xFE\xFF", "\xFF\xFE", "\xEF\xBB")
                  .add_pose("Wave", "", "xyz")  // the last padding is 3 bytes
                  .build());
}

std::string full_table() {
  ChatPoseTableWriter writer;
  for (std::size_t i = 0; i < 65535; ++i) {
    const std::string pose = fmt::format("Pose{}", i);
    switch (i % 4) {
      case 0:
        writer.add_token(fmt::format("t{}", i), pose);
        break;
      case 1:
        writer.add_token(fmt::format("t\xE9{}", i), pose);
        break;
      case 2:
        writer.add_token(fmt::format("\xEF\xBB\xBFt\xC3\xA9{}", i), pose);
        break;
      // Repeats of an earlier key, close by and far back.
      default:
        // Both formulas give a multiple of 4 below i, so the key was already added by case 0. For
        // i = 11 it is t8, three entries back; for i = 15 it is 15 / 8 * 4 = 4, so t4, and the
        // distance grows to about half the table.
        writer.add_token(fmt::format("t{}", i % 8 == 3 ? i - 3 : i / 8 * 4), pose);
        break;
    }
    // The step of 5 runs against the step of 4 above, so each kind of token key meets both texts
    // within 20 entries.
    writer.add_pose(pose, fmt::format("You do {}.", i),
                    i % 5 == 0 ? "\x93"
                                 "fancy\x94"
                               : "%n does it.");
  }
  return must(writer.build());
}

}  // namespace qetpack::testing
