// Writes seed corpora so the fuzzers start deep in the formats: valid archives and one archive per
// corruption class, length-prefixed strings and tables, and command lines.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <zstd.h>

#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/qet_archive_builder.h"

using namespace quillmoor::dat;
using quillmoor::testing::must;
using quillmoor::testing::QetArchiveBuilder;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string table() {
  ChatPoseTableWriter t;
  t.add_token("wave", "WAVE");
  t.add_token("bow", "BOW");
  t.add_token(encode_client_text("caf\xc3\xa9"), "WAVE");
  t.add_token("lost", "NOPOSE");
  t.add_pose("WAVE", "You wave.", "%s waves.");
  t.add_pose("BOW", "You bow.", "\x93quoted\x94");
  return must(t.build());
}

// Every stored encoding, repeated keys, both ignored words, non-zero padding and trailing bytes.
std::string awkward_table() {
  std::string t = must(ChatPoseTableWriter()
                           .set_ignored_words(0xFFFF, 7)
                           .add_token("wave", "Wave")
                           .add_token("\xEF\xBB\xBFwave", "Again")
                           .add_token("#x", "")
                           .add_pose("Wave", "\x93hi\x94\t\x81",
                                     "\xEF\xBB\xBF"
                                     "bad \xFF")
                           .add_pose(std::string("\xFF\xFE\x00\xD8"
                                                 "A",
                                                 5),
                                     std::string("\xFE\xFF\0a", 4), "")
                           .build());
  t[14] = '\x01';  // padding after the first token
  return t;
}

// One zstd frame of `data`, with or without its checksum.
std::string frame(std::string_view data, bool checksum = false) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n =
      ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// An archive holding `stored` as the table's compressed bytes, said to decompress to `size`.
std::string stored_table(const std::string& stored, std::uint32_t size) {
  QetArchiveBuilder b(QetWriter().add("eor/portal", 0x0E000007, stored));
  b.set_entry_flags(0, 0x01);
  b.set_entry_size(0, size);
  return b.bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds OUTDIR\n");
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path archives = out / "archive", decode = out / "decode", cli = out / "cli",
                 text = out / "table-text", overlap = out / "overlap";

  const QetArchiveBuilder plain(
      QetWriter().add("eor/portal", 0x0E000007, table()).add("zz/extra", 1, "x"));
  put(archives, "plain", plain.bytes());
  put(archives, "compressed",
      must(QetWriter().add("eor/portal", 0x0E000007, table(), {.compress = true}).build()));
  put(archives, "fallback",
      must(QetWriter()
               .add("eor/portal", 0x0E000007, table(), {.compress = true, .fallback = true})
               .add("eor/portal", 3, "y")
               .build()));
  put(archives, "empty", must(QetWriter().build()));
  put(archives, "empty-namespace", must(QetWriter().add_namespace("eor/portal").build()));
  {
    QetWriter many;
    for (std::uint32_t id = 0; id < 64; ++id)
      many.add("eor/portal", id * 7, std::string(id % 5, 'a'));
    put(archives, "many", must(many.build()));
  }
  // One field patched per corruption class.
  struct Patch {
    const char* name;
    void (*apply)(QetArchiveBuilder&);
  };
  const Patch patches[] = {
      {"bad-magic", [](QetArchiveBuilder& b) { b.set_magic("QEX"); }},
      {"version-3", [](QetArchiveBuilder& b) { b.set_version(3); }},
      {"entry-count-huge", [](QetArchiveBuilder& b) { b.set_entry_count(0xFFFFFFF0); }},
      {"index-offset-huge", [](QetArchiveBuilder& b) { b.set_index_offset(~0ULL - 10); }},
      {"metadata-size-huge", [](QetArchiveBuilder& b) { b.set_metadata_size(0xFFFFFFFF); }},
      {"metadata-count", [](QetArchiveBuilder& b) { b.set_namespace_count(0x40000001); }},
      {"span-start", [](QetArchiveBuilder& b) { b.set_namespace_start(0, 1); }},
      {"entry-offset", [](QetArchiveBuilder& b) { b.set_entry_offset(0, ~0ULL); }},
      {"entry-comp-size", [](QetArchiveBuilder& b) { b.set_entry_comp_size(0, 0xFFFFFFFF); }},
      {"entry-size", [](QetArchiveBuilder& b) { b.set_entry_size(0, 0xFFFFFFFF); }},
      {"entry-flags", [](QetArchiveBuilder& b) { b.set_entry_flags(0, 0x05); }},
  };
  for (const Patch& p : patches) {
    QetArchiveBuilder patched = plain;
    p.apply(patched);
    put(archives, p.name, patched.bytes());
  }

  const std::string t = table();
  put(decode, "table-w2", std::string(1, '\x02') + t);
  put(decode, "empty-table", std::string(1, '\x02') + std::string(12, '\0'));
  put(decode, "pstring-w1",
      std::string("\x01\x03"
                  "abc",
                  5));
  put(decode, "pstring-w4-utf16", std::string("\x04\x04\x00\x00\x00\xff\xfe\x41\x00", 9));
  put(decode, "pstring-bom8", std::string("\x02\x05\x00\xef\xbb\xbf\xc3\xa9", 8));

  // Tables, and sources in the text form; a form feed separates layered files.
  put(text, "table", t);
  const std::string awkward = awkward_table();
  put(text, "table-awkward", awkward + "tail");
  put(text, "table-cut", awkward.substr(0, awkward.size() - 1));
  put(text, "source",
      "# base\nid\t0x0E000007\n[tokens]\nwave\tWave\ncaf\xC3\xA9\tSip\n"
      "[poses]\nWave\tYou wave.\t%n waves.\nSip\tYou sip.\t\\{windows-1252}\xE2\x80\x9C"
      "Cheers\xE2\x80\x9D\n");
  put(text, "source-layers",
      "[tokens]\nwave\tWave\n\\{dup}wave\tBow\n\f[tokens]\nwave\tHi\n[poses]\nHi\ta\\tb\tc\\nd\n");
  put(text, "source-attributes",
      "tokens-word\t0xFFFF\nposes-word\t7\ntail\t0000AB\n[tokens]\n\\{}  \t\n\\#x\t\\{pad=01}y\n"
      "[poses]\n\\{utf-16le}\\uD800A\\x41\t\\{utf-16be}\\u0000\t\\{utf-8}bad \\xFF\n");

  // The table's frames as the two ways of reading them may see them differently: split, with a
  // skippable frame between, checksummed, raw (incompressible) blocks, cut, and said to be longer.
  const std::size_t half = t.size() / 2;
  const std::string split = frame(t.substr(0, half)) + frame(t.substr(half));
  const auto size = static_cast<std::uint32_t>(t.size());
  put(overlap, "compressed", stored_table(frame(t), size));
  put(overlap, "split", stored_table(split, size));
  put(overlap, "skippable",
      stored_table(frame(t.substr(0, half)) + std::string("\x50\x2A\x4D\x18\x02\0\0\0ab", 10) +
                       frame(t.substr(half), true),
                   size));
  put(overlap, "checksum", stored_table(frame(t, true), size));
  const std::string noise = awkward + std::string("\x8f\x13\xe7\x02\xb4\x5d\x99\x01", 8);
  put(overlap, "raw-blocks", stored_table(frame(noise), static_cast<std::uint32_t>(noise.size())));
  put(overlap, "cut", stored_table(split.substr(0, split.size() - 3), size));
  put(overlap, "longer", stored_table(frame(t), size + 8));
  // From 4 MiB of output on, a fill on two threads splits the frames between them: zeros after the
  // table (which the decode ignores) bring a few hundred stored bytes there, and the table's back
  // half then comes from the second thread.
  const std::string zeros(std::size_t{4} << 20, '\0');
  put(overlap, "two-threads",
      stored_table(frame(t.substr(0, half)) + frame(t.substr(half) + zeros),
                   static_cast<std::uint32_t>(size + zeros.size())));
  put(overlap, "plain", plain.bytes());

  put(cli, "listing", std::string("info\0mimecat\0dir\0--limit\0+7", 27));
  put(cli, "token",
      std::string("quillmoor_content=warn,info/Mount\0mimecat\0--token=wave\0a.qet", 59));
  put(cli, "help", std::string("a/b/c\0mimecat\0--help", 20));
  return 0;
}
