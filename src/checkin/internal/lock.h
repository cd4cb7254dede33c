// The check-in lock and the task table it guards, for the check-in of this package, which
// copies its agent status record and the table under one hold of the lock. Other modules
// use TaskTable() (state.h).
#ifndef RZ_CHECKIN_INTERNAL_LOCK_H_
#define RZ_CHECKIN_INTERNAL_LOCK_H_

#include <vector>

#include "absl/synchronization/mutex.h"
#include "checkin/state.h"

namespace rz::checkin::internal {

// The process-wide check-in lock. Lock order: a state's own mutex, then this lock.
absl::Mutex& CheckinLock();

// The entries of the task table. REQUIRES: CheckinLock() held.
std::vector<AgentTaskStatus> TaskTableLocked();

}  // namespace rz::checkin::internal

#endif  // RZ_CHECKIN_INTERNAL_LOCK_H_
