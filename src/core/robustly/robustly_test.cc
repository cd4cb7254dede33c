#include "core/robustly/robustly.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "core/fake_clock.h"
#include "core/panic.h"
#include "core/text.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rz::robustly {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Time moves only when a test body or a retry delay moves it.
const absl::Time kStart = absl::FromUnixSeconds(1700000000);

class CapturingLogger final : public rz::Logger {
 public:
  void Output(std::string message) override { lines_.push_back(std::move(message)); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

TEST(RunTest, RerunsAfterEachKindOfFailureAndLogsItWithItsStack) {
  FakeClock clock(kStart);
  CapturingLogger logger;
  RunOptions opts;
  opts.Logger = &logger;
  int calls = 0;
  int failures = robustly::Run(
      [&] {
        clock.Advance(absl::Seconds(10));
        switch (++calls) {
          case 1:
            throw Failure("send on closed queue", "#0 frame_a\n#1 frame_b\n");
          case 2:
            throw std::runtime_error("bad thing");
          case 3:
            throw 42;
          default:
            return;
        }
      },
      opts, clock);

  EXPECT_EQ(failures, 3);
  EXPECT_EQ(calls, 4);
  ASSERT_EQ(logger.lines().size(), 3u);
  EXPECT_EQ(logger.lines()[0], "[robustly] send on closed queue\n#0 frame_a\n#1 frame_b\n");
  // Exceptions other than Failure carry no stack; the runner's own is logged.
  EXPECT_THAT(logger.lines()[1], StartsWith("[robustly] bad thing\n#0 "));
  EXPECT_THAT(logger.lines()[2], StartsWith("[robustly] unknown failure\n#0 "));
}

TEST(RunTest, PanicFromTheBodyIsCaughtAndLogged) {
  FakeClock clock(kStart);
  CapturingLogger logger;
  RunOptions opts;
  opts.Logger = &logger;
  bool failed = false;
  robustly::Run(
      [&] {
        if (!failed) {
          failed = true;
          Panic("adding to a packed unit");
        }
      },
      opts, clock);
  ASSERT_EQ(logger.lines().size(), 1u);
  EXPECT_THAT(logger.lines()[0], StartsWith("[robustly] adding to a packed unit\n#0 "));
}

TEST(RunTest, WithoutLoggerFailuresGoToStandardErrorAsDatedLines) {
  FakeClock clock(kStart);
  bool failed = false;
  ::testing::internal::CaptureStderr();
  robustly::Run(
      [&] {
        if (!failed) {
          failed = true;
          throw Failure("boom", "#0 frame\n");
        }
      },
      RunOptions(), clock);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                      "\\[robustly\\] boom\n#0 frame\n"));
}

TEST(RunTest, NormalReturnEndsRunWithoutLogging) {
  FakeClock clock(kStart);
  CapturingLogger logger;
  RunOptions opts;
  opts.Logger = &logger;
  int calls = 0;
  EXPECT_EQ(robustly::Run([&] { ++calls; }, opts, clock), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(logger.lines().empty());
}

TEST(RunTest, PrintStackOffLogsNothing) {
  FakeClock clock(kStart);
  CapturingLogger logger;
  RunOptions opts;
  opts.Logger = &logger;
  opts.PrintStack = false;
  int calls = 0;
  EXPECT_EQ(robustly::Run(
                [&] {
                  clock.Advance(absl::Seconds(3));
                  if (++calls < 3) Panic("boom");
                },
                opts, clock),
            2);
  EXPECT_TRUE(logger.lines().empty());
}

TEST(RunTest, RetryDelayIsWaitedBeforeEachRerun) {
  for (absl::Duration delay : {absl::Milliseconds(250), absl::ZeroDuration(), absl::Seconds(-1)}) {
    FakeClock clock(kStart);
    RunOptions opts;
    opts.Logger = nullptr;
    opts.PrintStack = false;
    opts.RetryDelay = delay;
    int calls = 0;
    robustly::Run(
        [&] {
          if (++calls < 3) throw std::runtime_error("x");
        },
        opts, clock);
    if (delay > absl::ZeroDuration()) {
      EXPECT_THAT(clock.sleeps(), ElementsAre(delay, delay));
    } else {
      EXPECT_TRUE(clock.sleeps().empty()) << delay;
    }
  }
}

// A burst of failures that ends before the time-out is survived.
TEST(RunTest, TwentyFailuresInTwoSecondsThenRunning) {
  FakeClock clock(kStart);
  CapturingLogger logger;
  RunOptions opts;
  opts.Logger = &logger;
  int calls = 0;
  int failures = robustly::Run(
      [&] {
        clock.Advance(absl::Milliseconds(100));
        if (++calls <= 20) Panic("burst");
      },
      opts, clock);
  EXPECT_EQ(failures, 20);
  EXPECT_EQ(logger.lines().size(), 20u);
}

// Failing ten times a second: the average warms up at the 11th failure (1.1 s after the
// start) and exceeds the limit; 5 s later, at the 61st failure, the runner gives up.
TEST(RunDeathTest, GivesUpWithExitCodeTwo) {
  RunOptions opts;
  opts.PrintStack = false;
  EXPECT_EXIT(
      {
        FakeClock clock(kStart);
        robustly::Run(
            [&] {
              clock.Advance(absl::Milliseconds(100));
              Panic("always");
            },
            opts, clock);
      },
      ::testing::ExitedWithCode(2),
      "^giving up after 61 errors at 10\\.00/sec since "
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9.]+[-+][0-9]{2}:[0-9]{2}\n$");
}

// Zero options mean 1 failure per second and 1 s: the average then follows the newest
// rate alone (decay 1), exceeds at the 11th failure and gives up 1 s later.
TEST(RunDeathTest, ZeroRateLimitAndTimeoutMeanOne) {
  RunOptions opts;
  opts.RateLimit = 0;
  opts.Timeout = absl::ZeroDuration();
  opts.PrintStack = false;
  EXPECT_EXIT(
      {
        FakeClock clock(kStart);
        robustly::Run(
            [&] {
              clock.Advance(absl::Milliseconds(500));  // 2 failures per second
              throw std::logic_error("always");
            },
            opts, clock);
      },
      ::testing::ExitedWithCode(2), "^giving up after 13 errors at 2\\.00/sec since ");
}

TEST(GiveUpRuleTest, GivesUpOnlyAfterTheRateStayedAboveTheLimitForTheTimeout) {
  struct Phase {
    absl::Duration gap;  // between failures (the first one counts from the start)
    int count;
  };
  struct Case {
    const char* name;
    double rate_limit;
    absl::Duration timeout;
    std::vector<Phase> phases;
    int give_up_at;                 // failure number, 0 for never
    absl::Duration first_exceeded;  // since the start, when the runner gives up
  } cases[] = {
      {"ten per second",
       1,
       absl::Seconds(5),
       {{absl::Milliseconds(100), 100}},
       61,
       absl::Milliseconds(1100)},
      {"below the limit", 1, absl::Seconds(5), {{absl::Seconds(2), 500}}, 0, {}},
      {"just below the limit", 1, absl::Seconds(5), {{absl::Milliseconds(1250), 500}}, 0, {}},
      {"same instant failures change nothing",
       1,
       absl::Seconds(5),
       {{absl::ZeroDuration(), 1000}},
       0,
       {}},
      {"burst shorter than the time-out",
       1,
       absl::Seconds(5),
       {{absl::Milliseconds(100), 20}},
       0,
       {}},
      // The average still reads 6.7/s after the quiet hour, but the rate did not stay
      // above the limit: a new time-out starts at that failure.
      {"one failure an hour after a burst",
       1,
       absl::Seconds(5),
       {{absl::Milliseconds(100), 20}, {absl::Hours(1), 1}, {absl::Seconds(1), 3}},
       0,
       {}},
      {"fast again after a quiet hour",
       1,
       absl::Seconds(5),
       {{absl::Milliseconds(100), 20}, {absl::Hours(1), 1}, {absl::Milliseconds(100), 100}},
       20 + 1 + 50,
       absl::Hours(1) + absl::Seconds(2)},
      // Above the limit from 1.1 s; slower failures bring the average below it at 5.5 s;
      // the next burst exceeds again at 5.6 s, and the time-out counts from there.
      {"dropping below restarts the time-out",
       5,
       absl::Seconds(5),
       {{absl::Milliseconds(100), 15}, {absl::Seconds(2), 2}, {absl::Milliseconds(100), 100}},
       15 + 2 + 51,
       absl::Milliseconds(5600)},
      // Age 30: a SimpleEWMA, above the limit from the first failure.
      {"thirty second time-out",
       1,
       absl::Seconds(30),
       {{absl::Milliseconds(500), 100}},
       61,
       absl::Milliseconds(500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Time start = absl::FromUnixSeconds(1700000000);
    internal::GiveUpRule rule(c.rate_limit, c.timeout, start);
    absl::Time now = start;
    int gave_up_at = 0;
    for (const Phase& p : c.phases) {
      for (int i = 0; i < p.count && gave_up_at == 0; ++i) {
        now += p.gap;
        if (rule.Failed(now)) gave_up_at = rule.failures();
      }
    }
    EXPECT_EQ(gave_up_at, c.give_up_at);
    if (c.give_up_at != 0) {
      EXPECT_EQ(rule.first_exceeded() - start, c.first_exceeded);
      EXPECT_GE(now - rule.first_exceeded(), c.timeout);
    }
  }
}

TEST(GiveUpRuleTest, MessageShowsCountRateAndFirstExceededTime) {
  const absl::Time start = absl::FromUnixSeconds(1700000000);
  internal::GiveUpRule rule(1, absl::Seconds(5), start);
  absl::Time now = start;
  for (int i = 0; i < 12; ++i) rule.Failed(now += absl::Milliseconds(400));
  // The first-exceeded time is the 11th failure's, when the average had warmed up.
  std::string want_since = FormatTimeText(start + absl::Milliseconds(4400));
  EXPECT_EQ(internal::GiveUpMessage(rule),
            "giving up after 12 errors at 2.50/sec since " + want_since);
}

}  // namespace
}  // namespace rz::robustly
