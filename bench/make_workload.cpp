// Writes the catalog benchmark's inputs, each an archive holding a chat pose table stored as zstd
// level 3 plus that same zstd frame alone as table.zst:
//   full/   the full-size table: 65,535 tokens, 65,535 poses
//   small/  a table of 1,000 tokens and 1,000 poses
//   many/   5,000 archives: the small table's archive and 4,999 small archives of other files
// Output is identical on every run and host: the generator uses its own PRNG and no std::
// distributions, whose results differ between standard libraries.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_dat/qet_writer.h"

namespace {

constexpr std::size_t kFullCount = 65535;  // both maps at their 16-bit maximum
constexpr std::size_t kSmallCount = 1000;
constexpr std::size_t kArchiveCount = 5000;
constexpr std::uint64_t kSeed = 0x5EED'CA7A'1065'0007;
constexpr std::uint32_t kChatPoseTableId = 0x0E000007;

// splitmix64: tiny, fast, and the same numbers everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // In [0, n); the modulo bias is far below anything a benchmark input cares about.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool percent(unsigned p) { return below(100) < p; }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

constexpr std::string_view kWords[] = {
    "wave",    "bow",   "grin",   "nod",      "shrug",   "glance",  "tide",       "lantern",
    "harbour", "gull",  "anchor", "rope",     "mist",    "ember",   "quiet",      "loud",
    "slow",    "swift", "bright", "dark",     "fog",     "salt",    "river",      "stone",
    "mug",     "cloak", "boots",  "rain",     "gale",    "ship",    "crew",       "captain",
    "market",  "fish",  "bell",   "shanty",   "compass", "map",     "lighthouse", "keeper",
    "whistle", "sigh",  "laugh",  "cheer",    "dance",   "jig",     "kneel",      "salute",
    "clap",    "point", "peer",   "wink",     "yawn",    "stretch", "ponder",     "toast",
    "shiver",  "blush", "giggle", "grumble",  "mutter",  "hum",     "stomp",      "twirl",
    "tip",     "hat",   "friend", "stranger", "crowd",
};

constexpr std::string_view kPoseWords[] = {
    "Wave",  "Bow",  "Grin",  "Nod",    "Shrug",  "Glance",  "Sway",  "Lean",   "Spin",  "Hop",
    "Kneel", "Sit",  "Stand", "Point",  "Peer",   "Wink",    "Yawn",  "Sigh",   "Laugh", "Cheer",
    "Dance", "Jig",  "Clap",  "Toast",  "Salute", "Shiver",  "Blush", "Ponder", "Hum",   "Stomp",
    "Twirl", "Tip",  "Grand", "Small",  "Slow",   "Quick",   "Sly",   "Proud",  "Shy",   "Tired",
    "Happy", "Grim", "Odd",   "Low",    "High",   "Deep",    "Wide",  "Brief",  "Long",  "Calm",
    "Wild",  "Sea",  "Storm", "Fog",    "Tide",   "Harbour", "Deck",  "Mast",   "Sail",  "Keel",
    "Lamp",  "Bell", "Gull",  "Anchor",
};

// Windows-1252 bytes that the client's texts use: curly quotes, dashes, ellipsis, accents.
constexpr char kHighBytes[] = {'\x93', '\x94', '\x91', '\x92', '\x85', '\x96', '\x97',
                               '\xE9', '\xE8', '\xE0', '\xF1', '\xFC', '\xE7', '\xF4'};

// UTF-8 sequences for the texts that carry a byte-order mark.
constexpr std::string_view kUtf8Marks[] = {"\xE2\x80\x99", "\xE2\x80\x9C", "\xE2\x80\x9D",
                                           "\xE2\x80\xA6", "\xC3\xA9",     "\xC3\xB1",
                                           "\xC3\xBC",     "\xE2\x80\x94"};

constexpr char kTokenLetters[] = "etaoinshrdlucmfwypvbgkjqxzeaiou";

// An ASCII sentence of exactly `length` bytes (at least 4), ending in a full stop.
std::string sentence(Rng& rng, std::size_t length, bool self) {
  std::string s = self ? "You" : "%n";
  while (s.size() + 1 < length) {
    s += ' ';
    s += rng.pick(kWords);
  }
  s.resize(length - 1);
  if (s.back() == ' ') s.back() = ',';
  s += '.';
  return s;
}

// 20 to 120 stored bytes: mostly ASCII, some windows-1252 high bytes, a few UTF-8 with a mark.
std::string emote_text(Rng& rng, bool self) {
  std::size_t length = 20 + rng.below(101);
  const std::size_t kind = rng.below(100);
  if (kind < 2) {
    const std::string_view mark = "\xEF\xBB\xBF";
    const std::string_view extra = rng.pick(kUtf8Marks);
    length = std::max<std::size_t>(length, mark.size() + extra.size() + 8);
    std::string body = sentence(rng, length - mark.size() - extra.size(), self);
    body.insert(1 + rng.below(body.size() - 2), extra);  // between ASCII bytes, never splitting one
    return std::string(mark) + body;
  }
  std::string s = sentence(rng, length, self);
  if (kind < 12) {
    const std::size_t swaps = 1 + rng.below(3);
    for (std::size_t i = 0; i < swaps; ++i) s[1 + rng.below(s.size() - 2)] = rng.pick(kHighBytes);
  }
  return s;
}

// 3 to 12 bytes; one in a hundred carries a windows-1252 accent.
std::string token_text(Rng& rng) {
  const std::size_t length = 3 + rng.below(10);
  std::string s;
  for (std::size_t i = 0; i < length; ++i) s += kTokenLetters[rng.below(sizeof kTokenLetters - 1)];
  if (rng.percent(1)) s[rng.below(length)] = rng.pick(kHighBytes);
  return s;
}

std::string pose_name(Rng& rng) {
  std::string s{rng.pick(kPoseWords)};
  s += rng.pick(kPoseWords);
  if (rng.percent(60)) s += rng.pick(kPoseWords);
  return s;
}

// `count` tokens and `count` poses.
std::string build_table(std::size_t count) {
  Rng rng(kSeed);
  std::vector<std::string> poses;
  std::unordered_set<std::string> seen;
  while (poses.size() < count) {
    std::string name = pose_name(rng);
    if (seen.insert(name).second) poses.push_back(std::move(name));
  }

  quillmoor::dat::ChatPoseTableWriter writer;
  writer.set_id(kChatPoseTableId);
  seen.clear();
  while (seen.size() < count) {
    std::string token = token_text(rng);
    if (!seen.insert(token).second) continue;
    // A few tokens point at poses the table lacks, as shipped data does.
    const std::string pose =
        rng.percent(1) ? pose_name(rng) + "Unused" : poses[rng.below(poses.size())];
    writer.add_token(token, pose);
  }
  for (const std::string& pose : poses)
    writer.add_pose(pose, emote_text(rng, true), emote_text(rng, false));
  auto table = writer.build();
  if (!table) {
    std::fprintf(stderr, "make_workload: %s\n", table.error().message().c_str());
    std::exit(1);
  }
  return std::move(*table);
}

bool write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    fmt::print(stderr, "make_workload: failed to write {}: {}\n", path.string(),
               std::strerror(errno));
    return false;
  }
  return true;
}

// The archive holding `table` compressed, and its stored frame alone, in `dir`.
bool write_catalog(const std::filesystem::path& dir, const std::string& table, std::size_t count) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    fmt::print(stderr, "make_workload: failed to create {}: {}\n", dir.string(), ec.message());
    return false;
  }
  quillmoor::dat::QetWriter writer;
  writer.add("eor/portal", kChatPoseTableId, table, {.compress = true, .level = 3});
  quillmoor::dat::QetLayout layout;
  auto built = writer.build(&layout);
  if (!built) {
    fmt::print(stderr, "make_workload: {}\n", built.error().message());
    return 1;
  }
  const std::string& archive = *built;
  // The archive's own stored frame, so `zstd -dc` decompresses exactly what the reader does.
  const std::string_view frame =
      std::string_view(archive).substr(layout.data_offsets.at(0), layout.stored_sizes.at(0));
  if (!write_file(dir / "catalog.qet", archive) || !write_file(dir / "table.zst", frame))
    return false;
  fmt::print("{}: {} tokens, {} poses, table {} bytes, stored {} bytes\n", dir.string(), count,
             count, table.size(), frame.size());
  return true;
}

// The small table's archive among archives that hold other files: what mounting costs per archive.
bool write_many(const std::filesystem::path& dir, const std::filesystem::path& catalog) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::copy_file(catalog, dir / "catalog.qet",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    fmt::print(stderr, "make_workload: failed to fill {}: {}\n", dir.string(), ec.message());
    return false;
  }
  Rng rng(kSeed + 1);
  for (std::size_t i = 0; i + 1 < kArchiveCount; ++i) {
    quillmoor::dat::QetWriter writer;
    for (std::uint32_t id = 1; id <= 2; ++id)
      writer.add("eor/lore", id, sentence(rng, 60 + rng.below(60), false));
    auto archive = writer.build();
    if (!archive) {
      fmt::print(stderr, "make_workload: {}\n", archive.error().message());
      return false;
    }
    if (!write_file(dir / fmt::format("lore{:04}.qet", i), *archive)) return false;
  }
  fmt::print("{}: {} archives, one of them the small catalog\n", dir.string(), kArchiveCount);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(
        stderr,
        "usage: make_workload OUT_DIR\n"
        "Writes OUT_DIR/full and OUT_DIR/small (catalog.qet, and table.zst: the same zstd frame\n"
        "alone) and OUT_DIR/many (5,000 archives).\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  if (!write_catalog(dir / "full", build_table(kFullCount), kFullCount) ||
      !write_catalog(dir / "small", build_table(kSmallCount), kSmallCount) ||
      !write_many(dir / "many", dir / "small" / "catalog.qet")) {
    return 1;
  }
  return 0;
}
