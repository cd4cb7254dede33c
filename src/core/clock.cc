#include "core/clock.h"

#include <chrono>

#include "absl/time/clock.h"

namespace rz {
namespace {

// Ticks on the monotonic clock, one period apart from its creation; ticks missed while
// nobody waited are skipped so that the rhythm is kept.
class MonotonicTimer final : public PeriodicTimer {
 public:
  explicit MonotonicTimer(absl::Duration period)
      : period_(
            std::chrono::duration_cast<chan::Clock::duration>(absl::ToChronoNanoseconds(period))),
        next_(chan::Clock::now() + period_) {}

  std::optional<absl::Time> Next(chan::Signal& stop) override {
    if (chan::Select().On(stop).Until(next_).Wait() == 0) return std::nullopt;
    const chan::Clock::time_point now = chan::Clock::now();
    next_ += period_;
    if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
    return absl::Now();
  }

 private:
  const chan::Clock::duration period_;
  chan::Clock::time_point next_;
};

class WallClock final : public Clock {
 public:
  absl::Time Now() override { return absl::Now(); }
  bool Sleep(absl::Duration d, chan::Signal& stop) override {
    return !stop.WaitFor(absl::ToChronoNanoseconds(d));
  }
  std::unique_ptr<PeriodicTimer> NewPeriodicTimer(absl::Duration period) override {
    return std::make_unique<MonotonicTimer>(period);
  }
};

}  // namespace

bool Clock::Sleep(absl::Duration d) {
  chan::Signal never;
  return Sleep(d, never);
}

Clock& RealClock() {
  static WallClock* clock = new WallClock;
  return *clock;
}

}  // namespace rz
