// The processor limit: how many processors the agent's threads may compute on at once.
//
//   RETURN_IF_ERROR(platform::LimitProcessors(1));     // at start-up: one task at a time
//   ...
//   if (platform::MachineProcessors() > 1) platform::LimitProcessors(2);   // at shutdown
//
// The limit is processor affinity: every thread of the process, present and future, is
// pinned to the same first `n` processors of the set the process was allowed at its first
// limit. Threads waiting for I/O, a timer or a queue do not hold a processor.
#ifndef RZ_PLATFORM_CPU_H_
#define RZ_PLATFORM_CPU_H_

#include "absl/status/status.h"

namespace rz::platform {

// Pins every thread of the process, and so every thread they start later, to the first
// `n` processors that the process was allowed before its first limit (all of them when
// there are fewer). Raising the limit later widens the set again. Thread-safe.
// Returns InvalidArgument for n < 1, or the error of the system when a thread could not
// be pinned (the process is then partly pinned).
absl::Status LimitProcessors(int n);

// How many processors the calling thread may run on now (new threads inherit it).
int UsableProcessors();

// How many processors the process was allowed before any limit: the most that
// LimitProcessors can grant.
int MachineProcessors();

}  // namespace rz::platform

#endif  // RZ_PLATFORM_CPU_H_
