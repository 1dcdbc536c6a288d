// Reads the chat pose table of the input archive both ways the catalog can: in one piece then
// decoded, and decoded while another thread decompresses it, the token order sorted in the decode.
// Both must end alike: the same rows, or the same error. A lookup that only walks the table, both
// ways, must find what the catalog resolves, or fail as the catalog does.
// System calls of its own, beside the platform layer: the input goes to a memory file that a link
// in /tmp names, so the content layer opens it by path every run without touching a disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillmoor_content/repository.h"
#include "quillmoor_content/soul_emote.h"
#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/fill_progress.h"
#include "quillmoor_dat/layered_resolver.h"
#include "quillmoor_dat/qet_reader.h"

using namespace quillmoor;
using content::ContentRepository;
using content::SoulEmoteCatalog;

namespace {

// What a read came to: the error's text, or the catalog's id, counts and rows in listing order.
std::string outcome(const dat::BinResult<dat::ChatPoseTable>& table) {
  if (!table) return "decode: " + table.error().message();
  std::string out = std::to_string(table->id()) + " " + std::to_string(table->pose_count());
  table->for_each_token([&out](std::string_view token, std::string_view pose) {
    out.append("\n").append(token).append(" ").append(pose);
  });
  table->for_each_pose([&out](std::string_view pose, const dat::ChatEmoteData& emotes) {
    out.append("\n").append(pose).append(" ").append(emotes.my_emote).append(" ");
    out.append(emotes.other_emote);
  });
  return out;
}

// The first `count` rows, as a listing with that limit asks for them.
std::string rows(const tl::expected<SoulEmoteCatalog, content::ChainError>& catalog,
                 std::size_t count = SIZE_MAX) {
  if (!catalog) return content::format_error_report(catalog.error());
  std::string out =
      std::to_string(catalog->token_count()) + " " + std::to_string(catalog->pose_count());
  catalog->for_each_row(0, count, [&out](const content::SoulEmoteResolution& r) {
    out.append("\n").append(r.token).append(" ").append(r.pose).append(" ");
    out.append(r.other_emote.value_or("<missing>"));
    return true;
  });
  return out;
}

// What a lookup came to, in the form resolved() gives the catalog's answer.
std::string found(const tl::expected<std::optional<dat::ChatPoseLookup>, content::ChainError>& r) {
  if (!r) return content::format_error_report(r.error());
  if (!*r) return "unknown";
  return (*r)->pose + " " + (*r)->my_emote.value_or("<missing>") + " " +
         (*r)->other_emote.value_or("<missing>");
}

std::string resolved(const tl::expected<SoulEmoteCatalog, content::ChainError>& catalog,
                     std::string_view token) {
  if (!catalog) return content::format_error_report(catalog.error());
  const auto r = catalog->resolve(token);
  if (!r) return "unknown";
  return std::string(r->pose) + " " + std::string(r->my_emote.value_or("<missing>")) + " " +
         std::string(r->other_emote.value_or("<missing>"));
}

void must_match(const std::string& one_shot, const std::string& overlapped) {
  if (one_shot == overlapped) return;
  std::fprintf(stderr, "one-shot:\n%s\n\noverlapped:\n%s\n", one_shot.c_str(), overlapped.c_str());
  __builtin_trap();
}

// The library's own two ways, as the content layer joins them: a failed read is the outcome, and
// an abandoned fill is decoded again from its complete bytes.
void compare_fill(const dat::LayeredResourceResolver& resolver) {
  const dat::ResourceKey& key = content::kChatPoseTableKey;
  std::string one_shot;
  if (auto bytes = resolver.get_file_by_key(key)) {
    one_shot =
        outcome(dat::decode_chat_pose_table(std::move(*bytes), SoulEmoteCatalog::kTableOptions));
  } else {
    one_shot = "read: " + bytes.error().message();
  }

  dat::ByteBuffer bytes;
  dat::FillProgress progress;
  dat::DatResult<void> read;
  std::thread filler([&] {
    read = resolver.fill_file_by_key(key, bytes, progress);
    progress.end(read.has_value());
  });
  std::optional<std::size_t> sorted;
  auto table = dat::decode_chat_pose_table(
      bytes, progress, SoulEmoteCatalog::kTableOptions, [&sorted](dat::ChatPoseTokens& tokens) {
        sorted = SoulEmoteCatalog::sort_tokens(tokens, SIZE_MAX).order.size();
      });
  filler.join();
  std::string overlapped;
  if (!read) {
    overlapped = "read: " + read.error().message();
  } else if (progress.abandoned()) {
    overlapped =
        outcome(dat::decode_chat_pose_table(std::move(bytes), SoulEmoteCatalog::kTableOptions));
  } else {
    // The hook's room holds the order of every token the decode kept.
    if (table && sorted && *sorted != table->token_count()) __builtin_trap();
    overlapped = outcome(table);
  }
  must_match(one_shot, overlapped);
}

// One memfd for the run, under a path with the extension a repository opens; kept to the end of the
// run, when the path is removed.
struct Archive {
  int fd = -1;
  std::string path;
};

const Archive& archive() {
  static const Archive* const a = [] {
    auto* made = new Archive;
    made->fd = ::memfd_create("fuzz-overlap", 0);
    made->path = "/tmp/fuzz-overlap-" + std::to_string(::getpid()) + ".qet";
    ::unlink(made->path.c_str());
    const std::string target = "/proc/self/fd/" + std::to_string(made->fd);
    if (made->fd < 0 || ::symlink(target.c_str(), made->path.c_str()) != 0) made->fd = -1;
    std::atexit([] { ::unlink(archive().path.c_str()); });
    return made;
  }();
  return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Archive& a = archive();
  if (a.fd < 0 || ::ftruncate(a.fd, 0) != 0 ||
      !dat::write_all(a.fd, std::string_view(reinterpret_cast<const char*>(data), size)) ||
      ::lseek(a.fd, 0, SEEK_SET) != 0) {
    return 0;
  }

  // The command's own read, both ways.
  auto repository = ContentRepository::from_qet_path(a.path);
  if (!repository) return 0;
  // A lookup's read (no rows), a short listing's (its first rows selected) and a full one's.
  using Overlap = ContentRepository::Overlap;
  for (const std::size_t listed : {std::size_t{0}, std::size_t{2}, SIZE_MAX}) {
    const std::size_t shown = listed == 0 ? SIZE_MAX : listed;
    must_match(rows(repository->read_soul_emote_catalog({.overlap = Overlap::Never}), shown),
               rows(repository->read_soul_emote_catalog(
                        {.overlap = Overlap::Always, .listed_rows = listed}),
                    shown));
  }

  // Lookups of the first and the last token in key order, and of one that is not there.
  const auto catalog = repository->read_soul_emote_catalog({.overlap = Overlap::Never});
  std::vector<std::string> tokens{"\001absent"};
  if (catalog && catalog->token_count() > 0) {
    tokens.emplace_back(catalog->tokens().front().token);
    tokens.emplace_back(catalog->tokens().back().token);
  }
  for (const std::string& token : tokens) {
    const std::string expected = resolved(catalog, token);
    for (const Overlap overlap : {Overlap::Never, Overlap::Always})
      must_match(expected, found(repository->look_up_soul_emote(token, overlap)));
  }

  compare_fill(dat::LayeredResourceResolver(repository->sources()));
  return 0;
}
