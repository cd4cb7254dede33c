// Runs a piece of a test in a forked child process whose process log writes to a pipe, and
// returns how the child ended and every byte it logged. For what must not touch the test
// process itself: a different user, a call that ends the process, the pid in log lines.
//
//   rz::testing::ChildRun run = rz::testing::RunInChild([] { log::Printf("child"); });
//   ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
//   EXPECT_THAT(run.log, HasSubstr(absl::StrCat("pid[", run.pid, "] child\n")));
#ifndef RZ_LOG_TESTING_CHILD_RUN_H_
#define RZ_LOG_TESTING_CHILD_RUN_H_

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "log/log.h"

namespace rz::testing {

struct ChildRun {
  int pid = -1;
  // The wait status (WIFEXITED, WEXITSTATUS, ...); -1 when no child could be run.
  int status = -1;
  // Everything the child's process log wrote.
  std::string log;
  // The child had not ended after the time limit and was killed (SIGKILL).
  bool timed_out = false;
};

struct ChildOptions {
  // As root, the child first becomes user and group nobody (65534), for whom a file of mode
  // 0000 is unreadable; it exits with code 99 when it cannot.
  bool drop_root = false;
  // How long the child may run before it is killed.
  std::chrono::milliseconds limit = std::chrono::seconds(30);
};

// Runs `body` in a child process. A body that returns ends the child with exit code 0; a
// body may end it itself (_exit) with a code of its own.
inline ChildRun RunInChild(const std::function<void()>& body, ChildOptions options = {}) {
  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  run.pid = fork();
  if (run.pid == 0) {
    close(fds[0]);
    log::SetDestination(log::FdDestination(fds[1]));
    if (options.drop_root && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    }
    body();
    _exit(0);
  }
  close(fds[1]);
  if (run.pid < 0) {
    close(fds[0]);
    return run;
  }
  const auto end = std::chrono::steady_clock::now() + options.limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    struct pollfd p = {fds[0], POLLIN, 0};
    const int ready = run.timed_out ? 1 : poll(&p, 1, left.count() > 0 ? left.count() : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // Killed, the child closes its end of the pipe: what it wrote is still read.
      run.timed_out = true;
      kill(run.pid, SIGKILL);
      continue;
    }
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.log.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(run.pid, &status, 0) == run.pid) run.status = status;
  return run;
}

}  // namespace rz::testing

#endif  // RZ_LOG_TESTING_CHILD_RUN_H_
