#include "platform/cpu.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/chan.h"
#include "gtest/gtest.h"

namespace rz::platform {
namespace {

// The number of processors thread `tid` may run on (0: the calling thread).
int AffinityCount(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(tid, sizeof set, &set) != 0) return -1;
  return CPU_COUNT(&set);
}

// How many processors a thread started now may run on.
int NewThreadProcessors() {
  int count = -1;
  std::thread([&] { count = AffinityCount(0); }).join();
  return count;
}

TEST(CpuTest, LimitPinsPresentAndFutureThreadsAndWidensAgain) {
  const int machine = MachineProcessors();
  ASSERT_GE(machine, 1);

  // A thread that exists before the limit and waits until it is set.
  chan::Signal limited, checked;
  pid_t early_tid = 0;
  chan::Signal started;
  int early_count = -1;
  std::thread early([&] {
    early_tid = static_cast<pid_t>(syscall(SYS_gettid));
    started.Fire();
    limited.Wait();
    early_count = AffinityCount(0);
    checked.Fire();
  });
  started.Wait();

  ASSERT_TRUE(LimitProcessors(1).ok());
  limited.Fire();
  checked.Wait();
  early.join();
  EXPECT_EQ(early_count, 1);
  EXPECT_EQ(UsableProcessors(), 1);
  EXPECT_EQ(AffinityCount(getpid()), 1);
  EXPECT_EQ(NewThreadProcessors(), 1);
  EXPECT_EQ(MachineProcessors(), machine);  // the machine's count is not the limit

  ASSERT_TRUE(LimitProcessors(2).ok());
  EXPECT_EQ(NewThreadProcessors(), std::min(2, machine));
  EXPECT_EQ(UsableProcessors(), std::min(2, machine));

  // More than the machine has grants all of it.
  ASSERT_TRUE(LimitProcessors(machine + 7).ok());
  EXPECT_EQ(UsableProcessors(), machine);
}

// The nice value of thread `tid`.
int Nice(pid_t tid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }

// Only the calling thread (and the threads it starts later) yields; the limit is 19.
TEST(CpuTest, LowerThreadPriorityLowersOnlyTheCallingThreadAndItsLaterThreads) {
  const pid_t main_tid = static_cast<pid_t>(syscall(SYS_gettid));
  const int before = Nice(main_tid);
  ASSERT_LE(before, 16) << "the test needs room for three steps";
  int lowered = -100, child = -100, capped = -100;
  std::thread([&] {
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    ASSERT_TRUE(LowerThreadPriority(3).ok());
    lowered = Nice(tid);
    std::thread([&] { child = Nice(static_cast<pid_t>(syscall(SYS_gettid))); }).join();
    ASSERT_TRUE(LowerThreadPriority(40).ok());
    capped = Nice(tid);
  }).join();
  EXPECT_EQ(lowered, before + 3);
  EXPECT_EQ(child, before + 3);
  EXPECT_EQ(capped, 19);
  EXPECT_EQ(Nice(main_tid), before);
}

TEST(CpuTest, LimitBelowOneIsRejected) {
  const int before = UsableProcessors();
  for (int n : {0, -1}) {
    absl::Status s = LimitProcessors(n);
    EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument) << n;
  }
  EXPECT_EQ(UsableProcessors(), before);
}

}  // namespace
}  // namespace rz::platform
