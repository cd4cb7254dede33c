// Fatal exits end the process: each case runs in a child process (a gtest death test,
// which re-executes this binary) and checks its exit code and standard error.
#include "log/fatal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "core/panic.h"
#include "log/log.h"

namespace rz::fatal {
namespace {

// Sends the log to standard error at level 4 (INFO), because EXPECT_EXIT matches its pattern
// against what the child writes there.
class FatalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    log::SetDestination(log::FdDestination(STDERR_FILENO));
    log::SetLevel(4);
  }
  void TearDown() override { log::SetLevel(4); }
};

// Blocks every write forever, like a full pipe nobody reads.
class BlockingDestination : public log::Destination {
 public:
  // pause returns after a handled signal, hence the loop. The writing thread keeps the line lock
  // meanwhile, so only the watchdog can end the process.
  absl::Status Write(log::LogLevel, std::string_view) override {
    for (;;) pause();
  }
};

TEST_F(FatalTest, LogFatalOperationsExitWithOne) {
  EXPECT_EXIT(log::Fatalf("cannot open %s: %d", "x", 2), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} \\[FATAL\\] pid\\[[0-9]+\\] cannot open x: 2\n$");
  EXPECT_EXIT(log::Fatalln("lock", 3), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] lock 3\n$");
  // Level 1 still lets FATAL through but is below INFO (4), so the process id is left out. The
  // space before 7 comes from the text itself, since Join adds none next to a text.
  EXPECT_EXIT(
      {
        log::SetLevel(1);
        log::Fatal("no pid below INFO ", 7);
      },
      ::testing::ExitedWithCode(1), "[0-9] \\[FATAL\\] no pid below INFO 7\n$");
  // At level 0 nothing may be written, yet the exit code must still be 1.
  EXPECT_EXIT(
      {
        log::SetLevel(0);
        log::Fatal("silent");
      },
      ::testing::ExitedWithCode(1), "^$");
}

TEST_F(FatalTest, CommonFatallnUsesItsCodeAndAlwaysThePid) {
  EXPECT_EXIT(Fatalln(5, "another instance holds", "/var/lock/x"), ::testing::ExitedWithCode(5),
              "\\[FATAL\\] pid\\[[0-9]+\\] another instance holds /var/lock/x\n$");
  // The same level drops the process id for log::Fatal above; here FatalPid::kAlways keeps it.
  EXPECT_EXIT(
      {
        log::SetLevel(1);
        Fatalln(3, "api-token flag required.");
      },
      ::testing::ExitedWithCode(3), "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required.\n$");
  EXPECT_EXIT(
      {
        log::SetLevel(0);
        Fatalln(4, "silent");
      },
      ::testing::ExitedWithCode(4), "^$");
}

TEST_F(FatalTest, WatchdogEndsTheProcessWhenTheLineBlocks) {
  // Write never returns, so exit code 7 can only come from the watchdog thread, after 50 ms
  // instead of 5 seconds.
  EXPECT_EXIT(
      {
        SetWatchdogDelay(absl::Milliseconds(50));
        log::SetDestination(std::make_unique<BlockingDestination>());
        Fatalln(7, "never written");
      },
      ::testing::ExitedWithCode(7), "");
  // The same through PanicExit, which passes its own code, 125, to the watchdog.
  EXPECT_EXIT(
      {
        SetWatchdogDelay(absl::Milliseconds(50));
        log::SetDestination(std::make_unique<BlockingDestination>());
        CatchPanic([] { Panic("stuck"); });
      },
      ::testing::ExitedWithCode(125), "");
  // The start-up's log set-up errors end the process through log::Fatalln.
  EXPECT_EXIT(
      {
        SetWatchdogDelay(absl::Milliseconds(50));
        log::SetDestination(std::make_unique<BlockingDestination>());
        log::Fatalln("cannot open the log file:", "/var/log/x");
      },
      ::testing::ExitedWithCode(1), "");
}

void Inner() { Panic("adding to a packed unit"); }

TEST_F(FatalTest, CatchPanicExitsWith125AndTheStack) {
  // A Panic call arrives as a Failure, so the message and the stack are those it carries.
  EXPECT_EXIT(CatchPanic([] { Inner(); }), ::testing::ExitedWithCode(125),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: adding to a packed unit #0 .*#1 ");
  // A runtime_error is not a Failure and takes the catch-all branch, where the stack is collected
  // at the catch.
  EXPECT_EXIT(CatchPanic([]() -> int { throw std::runtime_error("plain exception"); }),
              ::testing::ExitedWithCode(125), "PANIC: plain exception #0 ");
}

TEST_F(FatalTest, CatchPanicReturnsWhatTheBodyReturns) {
  EXPECT_EQ(CatchPanic([] { return 42; }), 42);
  int ran = 0;
  // The body returns void here, which CatchPanic must accept as well as a value.
  CatchPanic([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace rz::fatal
