#include "platform/cpu.h"

#include <sched.h>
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
