/*
 * Lets a test move time by hand, with the state shared under one mutex. Next counts its call
 * before it blocks on the one-slot fire_ queue; Tick waits for such a call, moves the clock, sends
 * the reading and returns when the count rises again or the timer ends. Blocking sleepers list a
 * deadline and a signal, which Advance fires.
 */
#include "core/fake_clock.h"

#include <utility>

namespace rz {

class FakeClock::Timer final : public PeriodicTimer {
 public:
  explicit Timer(FakeClock& clock) : clock_(clock) {}
  // The ticker's task ends: nothing waits for this timer any more.
  ~Timer() override {
    absl::MutexLock l(&clock_.mu_);
    clock_.ended_ = true;
  }

  std::optional<absl::Time> Next(chan::Signal& stop) override {
    {
      absl::MutexLock l(&clock_.mu_);
      ++clock_.waits_;
    }
    std::optional<absl::Time> reading;
    if (chan::Select().On(stop).Receive(clock_.fire_, &reading).Wait() == 0) {
      absl::MutexLock l(&clock_.mu_);
      clock_.ended_ = true;
      return std::nullopt;
    }
    return reading;
  }

 private:
  FakeClock& clock_;
};

absl::Time FakeClock::Now() {
  absl::MutexLock l(&mu_);
  return now_;
}

bool FakeClock::Sleep(absl::Duration d, chan::Signal& stop) {
  auto wake = std::make_shared<chan::Signal>();
  {
    absl::MutexLock l(&mu_);
    sleeps_.push_back(d);
    if (mode_ == kSleepAdvances) {
      now_ += d;
      return !stop.Fired();
    }
    if (d <= absl::ZeroDuration()) return !stop.Fired();
    sleepers_.push_back({now_ + d, wake});
  }
  const bool woken = chan::Select().On(*wake).On(stop).Wait() == 0;
  absl::MutexLock l(&mu_);
  // After a stop the entry is still listed and would be counted by AwaitSleepers; after Advance it
  // is already gone and nothing matches.
  std::erase_if(sleepers_, [&](const Sleeper& s) { return s.wake == wake; });
  return woken;
}

std::unique_ptr<PeriodicTimer> FakeClock::NewPeriodicTimer(absl::Duration period) {
  chan::Signal* gate = nullptr;
  {
    absl::MutexLock l(&mu_);
    gate = start_gate_.get();
  }
  // Waited for without mu_, because ReleaseStart needs the mutex to fire the gate.
  if (gate != nullptr) gate->Wait();
  absl::MutexLock l(&mu_);
  period_ = period;
  return std::make_unique<Timer>(*this);
}

void FakeClock::HoldStart() {
  absl::MutexLock l(&mu_);
  start_gate_ = std::make_unique<chan::Signal>();
}

void FakeClock::ReleaseStart() {
  absl::MutexLock l(&mu_);
  if (start_gate_ != nullptr) start_gate_->Fire();
}

void FakeClock::Set(absl::Time t) {
  absl::MutexLock l(&mu_);
  now_ = t;
}

void FakeClock::Advance(absl::Duration d) {
  absl::MutexLock l(&mu_);
  now_ += d;
  // A deadline equal to now_ counts as reached: a 10 s sleep begun at 100 s ends once the clock
  // reads 110 s.
  std::erase_if(sleepers_, [&](const Sleeper& s) {
    if (s.until > now_) return false;
    s.wake->Fire();
    return true;
  });
}

bool FakeClock::AwaitSleepers(size_t n) {
  absl::MutexLock l(&mu_);
  auto ready = [this, n]() ABSL_SHARED_LOCKS_REQUIRED(mu_) { return sleepers_.size() == n; };
  return mu_.AwaitWithTimeout(absl::Condition(&ready), absl::Seconds(10));
}

std::vector<absl::Duration> FakeClock::sleeps() const {
  absl::MutexLock l(&mu_);
  return sleeps_;
}

bool FakeClock::Tick() {
  absl::Time reading;
  int waits;
  {
    absl::MutexLock l(&mu_);
    auto waiting = [this]() ABSL_SHARED_LOCKS_REQUIRED(mu_) { return waits_ > 0 || ended_; };
    if (!mu_.AwaitWithTimeout(absl::Condition(&waiting), absl::Seconds(10)) || ended_) {
      return false;
    }
    now_ += period_;
    reading = now_;
    // Taken before the send, because the ticker may call Next again before the lock below is held,
    // and that call must count as delivery.
    waits = waits_;
  }
  // The ticker is inside (or entering) its waits-th Next: the slot is free.
  fire_.Send(reading);
  absl::MutexLock l(&mu_);
  auto delivered = [this, waits]()
                       ABSL_SHARED_LOCKS_REQUIRED(mu_) { return waits_ > waits || ended_; };
  mu_.Await(absl::Condition(&delivered));
  // With waits at 3, true means a fourth Next has begun; false means the timer ended without one.
  return waits_ > waits;
}

}  // namespace rz
