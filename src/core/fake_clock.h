// A manual clock for tests: of tickers, of the tasks that subscribe to them or sleep, and of
// everything else that reads a Clock.
//
//   rz::FakeClock clock(absl::FromUnixSeconds(1700000000));   // or polytick::FakeClock
//   auto ticker = polytick::New(absl::Seconds(1), absl::Seconds(1), clock);
//   auto sub = ticker->Subscribe("SendLoop");
//   sub->C();
//   clock.Tick();        // one period later; returns once the tick has been delivered
//
//   clock.Set(absl::FromUnixSeconds(1700000060));   // for code that only reads Now
//
// Sleep has two modes. By default it records the wait, moves the clock on and returns at
// once. With kSleepWaitsForAdvance it blocks until the test has moved the clock far enough
// (or the stop signal fires), so a task that sleeps can be stepped through its wake-ups:
//
//   rz::FakeClock clock(absl::FromUnixSeconds(1700000000), rz::FakeClock::kSleepWaitsForAdvance);
//   auto st = checkin::StartWithTimeout("sender", absl::Seconds(10), clock);
//   ASSERT_TRUE(clock.AwaitSleepers(1));   // the watcher sleeps
//   clock.Advance(absl::Seconds(10));       // wakes it
//
// One periodic timer (one ticker) per clock. Thread-safe.
#ifndef RZ_CORE_FAKE_CLOCK_H_
#define RZ_CORE_FAKE_CLOCK_H_

#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/chan.h"
#include "core/clock.h"

namespace rz {

class FakeClock final : public Clock {
 public:
  enum SleepMode {
    kSleepAdvances,         // Sleep moves the clock forward and returns at once
    kSleepWaitsForAdvance,  // Sleep blocks until Advance has moved the clock far enough
  };

  explicit FakeClock(absl::Time now, SleepMode mode = kSleepAdvances) : mode_(mode), now_(now) {}

  absl::Time Now() override;
  using Clock::Sleep;
  // Records the wait. kSleepAdvances: moves the clock forward by `d` and returns at once
  // (false when `stop` has fired). kSleepWaitsForAdvance: waits until the clock reads at
  // least Now() + d (true) or `stop` fires first (false); d <= 0 returns at once.
  bool Sleep(absl::Duration d, chan::Signal& stop) override;
  // Waits while the start is held (HoldStart).
  std::unique_ptr<PeriodicTimer> NewPeriodicTimer(absl::Duration period) override;

  // Holds the ticker's task after its alignment and before its first tick until
  // ReleaseStart: lets a test subscribe before the immediate first tick. Release it before
  // the ticker is destroyed.
  void HoldStart();
  void ReleaseStart();
  // Moves the clock to `t` (backwards too) or forward by `d`, without firing the timer.
  // Advance also wakes every sleeper whose time has come (they no longer count for
  // AwaitSleepers); Set wakes nobody.
  void Set(absl::Time t);
  void Advance(absl::Duration d);
  // kSleepWaitsForAdvance: waits until exactly `n` callers sleep; false when that does not
  // happen within 10 seconds.
  bool AwaitSleepers(size_t n);
  // The waits asked of Sleep so far.
  std::vector<absl::Duration> sleeps() const;

  // Waits until the ticker waits for its timer, moves the clock forward by one period,
  // fires the timer with the new time and returns once the ticker has delivered it and
  // waits again. Returns false when the ticker's task ended instead, or nothing waited for
  // the timer within 10 seconds. Call it from one thread at a time.
  bool Tick();

 private:
  class Timer;
  struct Sleeper {
    absl::Time until;
    std::shared_ptr<chan::Signal> wake;
  };

  const SleepMode mode_;
  mutable absl::Mutex mu_;
  absl::Time now_ ABSL_GUARDED_BY(mu_);
  std::vector<Sleeper> sleepers_ ABSL_GUARDED_BY(mu_);
  std::vector<absl::Duration> sleeps_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<chan::Signal> start_gate_ ABSL_GUARDED_BY(mu_);
  absl::Duration period_ ABSL_GUARDED_BY(mu_);
  int waits_ ABSL_GUARDED_BY(mu_) = 0;  // calls of Timer::Next so far
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
  chan::Queue<absl::Time> fire_{1};
};

}  // namespace rz

#endif  // RZ_CORE_FAKE_CLOCK_H_
