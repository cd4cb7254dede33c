// Starts a program for a black-box test, with exactly the given environment, its standard
// input from /dev/null and its standard output and error in files of the test's own.
//
//   pid_t pid = rz::testing::Spawn(RZ_PROGRAM_PATH, {"-version"}, {}, dir + "/out", dir + "/err");
//   ASSERT_GT(pid, 0);
//   EXPECT_EQ(rz::testing::WaitExitCode(pid), 0);
#ifndef RZ_CORE_TESTING_SPAWN_H_
#define RZ_CORE_TESTING_SPAWN_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace rz::testing {

// The pid of the started program, or -1 when it could not be started.
inline pid_t Spawn(const std::string& program, std::vector<std::string> args,
                   std::vector<std::string> env, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit code of a wait status: 128 + the signal for a process that a signal ended.
inline int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for the child `pid` to end; its exit code (ExitCode), or -1 when it cannot be waited
// for.
inline int WaitExitCode(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return ExitCode(status);
}

}  // namespace rz::testing

#endif  // RZ_CORE_TESTING_SPAWN_H_
