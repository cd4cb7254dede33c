/*
 * Exercises the stack dumps on threads held at known places. Parked threads announce themselves
 * under a mutex and wait on a condition variable, the test takes the dump, then releases and joins
 * them.
 */
#include "platform/stack.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

// Exported (not in an anonymous namespace) so that the symbolizer can name it.
std::mutex rz_stack_test_mu;
std::condition_variable rz_stack_test_cv;
// Guarded by rz_stack_test_mu, as is the parked count; set only after the dump, so the threads
// can't leave early.
bool rz_stack_test_release = false;
int rz_stack_test_parked = 0;

__attribute__((noinline)) void RzStackTestParkedThread() {
  std::unique_lock<std::mutex> l(rz_stack_test_mu);
  ++rz_stack_test_parked;
  rz_stack_test_cv.notify_all();
  rz_stack_test_cv.wait(l, [] { return rz_stack_test_release; });
}

// Must not be inlined: it needs a frame of its own to appear as "#0".
__attribute__((noinline)) std::string RzStackTestOwnTrace() { return rz::platform::StackTrace(); }

namespace rz::platform {
namespace {

int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(StackTest, OwnTraceNamesTheCaller) {
  std::string s = RzStackTestOwnTrace();
  EXPECT_EQ(s.rfind("#0 RzStackTestOwnTrace", 0), 0u) << s;
}

TEST(StackTest, AllThreadStacksShowsEveryThreadWhereItWaits) {
  std::thread a(RzStackTestParkedThread), b(RzStackTestParkedThread);
  {
    std::unique_lock<std::mutex> l(rz_stack_test_mu);
    // The count rises under the mutex, which a thread gives up only by waiting; seeing 2 means
    // both have reached the wait.
    rz_stack_test_cv.wait(l, [] { return rz_stack_test_parked == 2; });
  }
  std::string dump = AllThreadStacks();
  {
    std::lock_guard<std::mutex> l(rz_stack_test_mu);
    rz_stack_test_release = true;
  }
  rz_stack_test_cv.notify_all();
  a.join();
  b.join();
  // The first header has no newline before it and is counted separately. Three is a minimum: this
  // thread and the two parked ones.
  EXPECT_GE(Count(dump, "\nthread ") + (dump.rfind("thread ", 0) == 0 ? 1 : 0), 3) << dump;
  EXPECT_EQ(Count(dump, "RzStackTestParkedThread"), 2) << dump;
  EXPECT_EQ(dump.find("(no answer)"), std::string::npos) << dump;
}

TEST(StackTest, ThreadThatBlocksTheSignalIsReportedWithoutAnAnswer) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false, release = false;
  std::thread t([&] {
    sigset_t all;
    sigfillset(&all);
    // Blocked before ready is set, so the dump's signal can't be handled first.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> l(mu);
    ready = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return ready; });
  }
  std::string dump = AllThreadStacks();
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(Count(dump, "(no answer)"), 1) << dump;
}

}  // namespace
}  // namespace rz::platform
