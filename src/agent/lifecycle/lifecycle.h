// The agent's lifecycle: main's body from the start-up configuration to the exit code.
//
//   int main(int argc, char** argv) { return rz::lifecycle::Main(argc, argv); }
//
// Start-up order: last-resort handler, random seed, start-up configuration, single-instance
// lock, the start line, the shared ticker, the configuration report, the profile task,
// check-in and the startup event, the listeners, the queues, the tasks of the task table
// (each under the task runner), and finally the wait for a termination signal. The first
// SIGINT or SIGTERM starts the shutdown event and the cleanup in parallel; the process ends
// with exit code 0 once both are done, or 5.5 seconds after the signal at the latest.
#ifndef RZ_AGENT_LIFECYCLE_LIFECYCLE_H_
#define RZ_AGENT_LIFECYCLE_LIFECYCLE_H_

#include <string>

#include "absl/status/status.h"

namespace rz::lifecycle {

// Runs the agent. Never returns while the agent runs: the process ends from the signal
// handler (0), from a fatal start-up error (1, 3, 4, 5, 7), when the task runner gives up
// (2), or after an unexpected failure in the main task (125).
int Main(int argc, char** argv);

// The single-instance lock: creates `dir` (0755, with its parents; a failure ends the
// process with "error creating locking directory (%s): %s", exit code 1), opens or creates
// `dir`/`file_name` (0400) and locks it without waiting. The file stays open, and locked,
// for the life of the process; it is never deleted. Returns FailedPrecondition "Cannot
// lock file" when another instance holds the lock. Every other failure ends the process
// with exit code 1: "error opening lock file (<path>): <reason>" (among them a lock
// directory that another user owns or may write, a symbolic link or anything but a
// regular file in the file's place; see platform::OpenLockFile) or "error locking lock
// file (<path>): <reason>".
absl::Status LockProcess(const std::string& dir, const std::string& file_name);

}  // namespace rz::lifecycle

#endif  // RZ_AGENT_LIFECYCLE_LIFECYCLE_H_
