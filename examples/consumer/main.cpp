// A program outside this source tree that uses the installed libraries: it mounts QET content and
// prints what one soul-emote token resolves to, as `mimecat PATH --token TOKEN` does.
//   consumer PATH [TOKEN]   (TOKEN defaults to "wave")
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quillmoor_content/repository.h"
#include "quillmoor_dat/version.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fmt::print(stderr, "usage: {} PATH [TOKEN]   (quillmoor {})\n", argc > 0 ? argv[0] : "consumer",
               quillmoor::kVersion);
    return 2;
  }
  const std::string path = argv[1];
  const std::string_view token = argc == 3 ? argv[2] : "wave";
  using quillmoor::content::ContentRepository;

  // A directory of archives or one archive, mounted as mimecat mounts its PATH.
  auto repository = ContentRepository::open(path);
  if (!repository) {
    fmt::print(stderr, "{}", quillmoor::content::format_error_report(repository.error()));
    return 1;
  }
  auto catalog = repository->read_soul_emote_catalog();
  if (!catalog) {
    fmt::print(stderr, "{}", quillmoor::content::format_error_report(catalog.error()));
    return 1;
  }
  const auto resolution = catalog->resolve(token);
  if (!resolution) {
    fmt::print(stderr, "unknown token {}\n", token);
    return 1;
  }
  fmt::print("token: {}\npose: {}\nmy_emote: {}\nother_emote: {}\n", resolution->token,
             resolution->pose, resolution->my_emote.value_or("<missing>"),
             resolution->other_emote.value_or("<missing>"));
  return 0;
}
