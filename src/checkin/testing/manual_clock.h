// A manual clock for tests of tasks that sleep: Sleep waits until the test has moved the
// clock far enough (or the stop signal fires), so a watcher can be stepped through its
// wake-ups one at a time.
//
//   checkin::testing::ManualClock clock(absl::FromUnixSeconds(1700000000));
//   auto st = checkin::StartWithTimeout("sender", absl::Seconds(10), clock);
//   ASSERT_TRUE(clock.AwaitSleepers(1));   // the watcher sleeps
//   clock.Advance(absl::Seconds(10));       // wakes it
//
// Thread-safe. Periodic timers are not offered (polytick::FakeClock drives tickers).
#ifndef RZ_CHECKIN_TESTING_MANUAL_CLOCK_H_
#define RZ_CHECKIN_TESTING_MANUAL_CLOCK_H_

#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/chan.h"
#include "core/panic.h"
#include "core/polytick/polytick.h"

namespace rz::checkin::testing {

class ManualClock final : public polytick::Clock {
 public:
  explicit ManualClock(absl::Time now) : now_(now) {}

  absl::Time Now() override {
    absl::MutexLock l(&mu_);
    return now_;
  }

  // Waits until the clock reads at least Now() + d; false when `stop` fires first.
  bool Sleep(absl::Duration d, chan::Signal& stop) override {
    auto wake = std::make_shared<chan::Signal>();
    {
      absl::MutexLock l(&mu_);
      sleeps_.push_back(d);
      if (d <= absl::ZeroDuration()) return !stop.Fired();
      sleepers_.push_back({now_ + d, wake});
    }
    const bool woken = chan::Select().On(*wake).On(stop).Wait() == 0;
    absl::MutexLock l(&mu_);
    std::erase_if(sleepers_, [&](const Sleeper& s) { return s.wake == wake; });
    return woken;
  }

  std::unique_ptr<polytick::PeriodicTimer> NewPeriodicTimer(absl::Duration) override {
    Panic("ManualClock has no periodic timers");
  }

  // Moves the clock forward and wakes every sleeper whose time has come; they no longer
  // count for AwaitSleepers.
  void Advance(absl::Duration d) {
    absl::MutexLock l(&mu_);
    now_ += d;
    std::erase_if(sleepers_, [&](const Sleeper& s) {
      if (s.until > now_) return false;
      s.wake->Fire();
      return true;
    });
  }

  // Sets the clock (for tasks that only read it).
  void Set(absl::Time t) {
    absl::MutexLock l(&mu_);
    now_ = t;
  }

  // Waits until exactly `n` callers sleep; false when that does not happen within 10 s.
  bool AwaitSleepers(size_t n) {
    absl::MutexLock l(&mu_);
    auto ready = [this, n]() ABSL_SHARED_LOCKS_REQUIRED(mu_) { return sleepers_.size() == n; };
    return mu_.AwaitWithTimeout(absl::Condition(&ready), absl::Seconds(10));
  }

  // Every wait asked of Sleep so far, in order.
  std::vector<absl::Duration> sleeps() const {
    absl::MutexLock l(&mu_);
    return sleeps_;
  }

 private:
  struct Sleeper {
    absl::Time until;
    std::shared_ptr<chan::Signal> wake;
  };

  mutable absl::Mutex mu_;
  absl::Time now_ ABSL_GUARDED_BY(mu_);
  std::vector<Sleeper> sleepers_ ABSL_GUARDED_BY(mu_);
  std::vector<absl::Duration> sleeps_ ABSL_GUARDED_BY(mu_);
};

}  // namespace rz::checkin::testing

#endif  // RZ_CHECKIN_TESTING_MANUAL_CLOCK_H_
