#include "quillmoor_dat/process.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/replace_file.h"
#include "quillmoor_testing/mode_refusal.h"
#include "quillmoor_testing/must.h"
#include "quillmoor_testing/temp_dir.h"

namespace quillmoor::dat {
namespace {

using testing::must;
using testing::names_in;
using testing::slurp;
using testing::TempDir;

// Runs `body` in a child process; its wait status.
int in_child(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = -1;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A stop in the middle of a write leaves the old file and no temporary name, and still ends the
// process by the stop's signal; a stop the launcher ignored (nohup) neither ends it nor cleans up.
TEST(RemoveUnfinishedFilesWhenStopped, EndsAsTheStopAskedWithNoTemporaryNameLeft) {
  struct Case {
    int signal;
    bool ignored_by_launcher;
  } const cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGTERM, true}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.write("file", "old");
    const int status = in_child([&] {
      if (c.ignored_by_launcher) std::signal(c.signal, SIG_IGN);
      remove_unfinished_files_when_stopped();
      const testing::ModeRefusal named_temporaries(EPERM);  // no O_TMPFILE: a name to leave
      auto replacement = must(FileReplacement::open(path));
      if (!replacement.write("half")) ::_exit(3);
      ::raise(c.signal);
      ::_exit(names_in(dir.path()).size() == 2 ? 7 : 4);  // still running, the name still there
    });
    if (c.ignored_by_launcher) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "status " << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "signal " << c.signal;
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"}) << "signal " << c.signal;
    }
    EXPECT_EQ(slurp(path), "old");
  }
}

// Writing to a pipe whose reader has gone is an error to report, not a silent death; ending as
// that death afterwards is still possible.
TEST(BrokenPipe, IsReportedAsAnErrorUntilTheProgramEndsByIt) {
  const int status = in_child([] {
    report_broken_pipe_and_size_limit_as_errors();
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(3);
    ::close(ends[0]);
    const auto written = write_all(ends[1], "lost");
    if (written || written.error().os_code() != EPIPE) ::_exit(4);
    end_as_broken_pipe();
    ::_exit(5);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
}

TEST(ExitNow, EndsWithTheStatusWithoutRunningDestructors) {
  TempDir dir;
  const std::string path = dir.file("flushed");
  const int status = in_child([&] {
    struct WritesOnTheWayOut {
      std::string path;
      ~WritesOnTheWayOut() { (void)write_file(path, "ran"); }
    } on_the_way_out{path};
    exit_now(9);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "status " << status;
  EXPECT_EQ(slurp(path), "");
}

TEST(DefaultThreadStack, IsWhatThreadsStartedLaterGet) {
  const int status = in_child([] {
    constexpr std::size_t kStack = 512 * 1024;
    set_default_thread_stack(kStack);
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_default_np(&attr) != 0) ::_exit(3);
    (void)pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    ::_exit(size == kStack ? 0 : 4);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace quillmoor::dat
