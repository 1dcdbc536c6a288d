// The argument parser and the log filter parser on inputs split at zero bytes: the first piece is
// the filter value, the second argv[0], the rest the arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "logging.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= input.size()) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    pieces.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  std::vector<std::string> warnings;
  const auto filter = mimecat::LogFilter::parse(pieces[0], warnings);
  (void)filter.enabled(mimecat::LogLevel::Info, "quillmoor_content::repository");
  (void)filter.message_matches(input);

  const std::string_view argv0 = pieces.size() > 1 ? pieces[1] : "mimecat";
  const std::string program = mimecat::program_name(argv0);
  std::vector<std::string_view> args(pieces.size() > 2 ? pieces.begin() + 2 : pieces.end(),
                                     pieces.end());
  auto parsed = mimecat::parse_args(args);
  if (!parsed) (void)mimecat::usage_error_text(parsed.error(), program, false);
  if (auto limit = mimecat::parse_limit(pieces.back()); limit && pieces.back().empty())
    __builtin_trap();
  return 0;
}
