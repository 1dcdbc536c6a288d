// Phase split of one full listing, in-process: where the time of a run goes. Every round is a fresh
// process, so first touches of fresh memory count as they do in a real run; the parent prints the
// median and minimum of each phase over the rounds.
//
//     catalog_phases DIR [ROUNDS]      DIR holds the catalog archive (bench/make_workload)
// System calls of its own, beside the platform layer: a fresh process per round (fork, exec, a
// pipe) is how it measures, and it runs on Linux only.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "archive/zstd_frames.h"
#include "output.h"
#include "quillmoor_content/repository.h"
#include "quillmoor_dat/byte_buffer.h"
#include "quillmoor_dat/chat_pose_table.h"
#include "quillmoor_dat/file_descriptor.h"
#include "report.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 8> kPhases = {
    "mount", "read", "decompress", "decode", "catalog", "rows", "free", "total",
};

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "catalog_phases: {}\n", what);
  std::exit(1);
}

template <typename T, typename E>
T must(tl::expected<T, E> result, std::string_view what) {
  if (!result) die(what);
  return std::move(*result);
}

// One run of the command's work, phase by phase, as read_soul_emote_catalog and the listing do it.
// Prints the phase times in microseconds on one line.
int once(const std::string& dir) {
  using quillmoor::content::ContentRepository;
  namespace dat = quillmoor::dat;
  std::array<double, kPhases.size()> us{};
  auto t = Clock::now();
  const auto start = t;
  const auto lap = [&t](double& into) {
    const auto now = Clock::now();
    into = std::chrono::duration<double, std::micro>(now - t).count();
    t = now;
  };

  auto repository = must(ContentRepository::open(dir), "mount failed");
  const dat::ResourceKey key{"eor/portal", 0x0E000007};
  if (repository.archives().empty()) die("no archive");
  const auto& archive = repository.archives().front();
  const auto entry = must(archive.reader->find_entry(key), "no chat pose table");
  lap(us[0]);

  // The stored bytes, read the way the reader reads them: one buffer, one positional read.
  const dat::FileDescriptor file(::open(archive.path.c_str(), O_RDONLY | O_CLOEXEC));
  std::optional<dat::ByteBuffer> stored(
      must(dat::ByteBuffer::for_overwrite(entry.comp_size), "no memory"));
  if (!dat::read_exact_at(file, stored->span(), entry.offset)) die("read failed");
  lap(us[1]);

  auto bytes = must(dat::decompress_zstd(stored->span(), entry.size), "no memory");
  if (!bytes || bytes->size() != entry.size) die("decompression failed");
  stored.reset();
  lap(us[2]);

  auto table = must(dat::decode_chat_pose_table(std::move(*bytes)), "decode failed");
  lap(us[3]);

  std::optional<quillmoor::content::SoulEmoteCatalog> catalog(
      quillmoor::content::SoulEmoteCatalog::from_table(std::move(table)));
  lap(us[4]);

  const dat::FileDescriptor null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  mimecat::OutputWriter out(null.get());
  if (!mimecat::write_catalog_report(*catalog, std::nullopt, 65535, out) || !out.flush()) {
    die("listing failed");
  }
  lap(us[5]);

  catalog.reset();
  lap(us[6]);
  us[7] = std::chrono::duration<double, std::micro>(t - start).count();
  for (double v : us) fmt::print("{:.0f} ", v);
  fmt::print("\n");
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--once") return once(argv[2]);
  if (argc < 2 || argc > 3) die("usage: catalog_phases DIR [ROUNDS]");
  const int rounds = argc == 3 ? std::atoi(argv[2]) : 30;
  if (rounds < 1) die("ROUNDS must be at least 1");

  std::array<std::vector<double>, kPhases.size()> us;
  std::vector<double> wall;
  for (int r = 0; r < rounds + 2; ++r) {  // two warm-up rounds, not counted
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) die("pipe failed");
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child < 0) die("fork failed");
    if (child == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      ::execl("/proc/self/exe", argv[0], "--once", argv[1], static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(pipe_fds[1]);
    std::string line;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
      line.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a round failed");
    if (r < 2) continue;
    wall.push_back(elapsed);
    const char* p = line.c_str();
    for (auto& phase : us) {
      char* end = nullptr;
      phase.push_back(std::strtod(p, &end));
      p = end;
    }
  }

  fmt::print("{:<12}{:>12}{:>12}\n", "phase", "median ms", "min ms");
  for (std::size_t i = 0; i < kPhases.size(); ++i) {
    fmt::print("{:<12}{:>12.1f}{:>12.1f}\n", kPhases[i], median(us[i]) / 1000,
               *std::min_element(us[i].begin(), us[i].end()) / 1000);
  }
  fmt::print("{:<12}{:>12.1f}{:>12.1f}   (fork to exit: start, phases and exit)\n", "process",
             median(wall) / 1000, *std::min_element(wall.begin(), wall.end()) / 1000);
  return 0;
}
