#include "core/polytick/polytick.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "core/panic.h"

namespace rz::polytick {

namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

int MovingAverage::PercentSuccess() const { return std::popcount(val) * 100 / 32; }

// ---- Subscriber

Subscriber::Subscriber(Ticker* owner, std::string name, int64_t dropped)
    : owner_(owner), name_(std::move(name)), dropped_(dropped) {}

chan::Queue<absl::Time>& Subscriber::C() {
  absl::MutexLock l(&owner_->mu_);
  started_ = true;
  return ch_;
}

void Subscriber::Unsubscribe() { owner_->Unsubscribe(this); }

void Subscriber::SetPeriod(int period, int ticks_to_skip) {
  absl::MutexLock l(&owner_->mu_);
  period_ = std::max(1, period);
  ticks_to_skip_ = std::max(0, ticks_to_skip);
}

void Subscriber::NukeOnDroppedRate(int min_success_pct) {
  absl::MutexLock l(&owner_->mu_);
  min_success_pct_ = min_success_pct;
  success_pct_ = MovingAverage();
  last_tick_lost_ = false;
}

bool Subscriber::NukedByDroppedRate() const {
  absl::MutexLock l(&owner_->mu_);
  return nuked_by_lost_ticks_;
}

int64_t Subscriber::Dropped() const {
  absl::MutexLock l(&owner_->mu_);
  return dropped_;
}

// ---- Ticker

std::unique_ptr<Ticker> New(absl::Duration period, absl::Duration phase, Clock& clock) {
  if (period <= absl::ZeroDuration()) Panic("polytick: non-positive period");
  return std::unique_ptr<Ticker>(new Ticker(period, phase, clock));
}

Ticker::Ticker(absl::Duration period, absl::Duration phase, Clock& clock)
    : period_(period), phase_(phase), clock_(clock) {
  task_ = std::thread([this] { RunTask(); });
}

Ticker::~Ticker() {
  Stop();
  task_.join();
}

void Ticker::RunTask() {
  const bool aligned = phase_ >= absl::ZeroDuration();
  if (aligned) {
    const int64_t period = absl::ToInt64Nanoseconds(period_);
    const int64_t phase = absl::ToInt64Nanoseconds(phase_);
    int64_t c = absl::ToUnixNanos(clock_.Now()) % period;
    if (c < 0) c += period;
    if (c != phase) {
      // A stop during the wait is seen below.
      clock_.Sleep(absl::Nanoseconds(c < phase ? phase - c : phase + period - c), stop_ch_);
    }
  }
  std::unique_ptr<PeriodicTimer> timer = clock_.NewPeriodicTimer(period_);
  {
    absl::MutexLock l(&mu_);
    if (stop_ch_closed_) {
      CloseAllLocked();
      return;
    }
  }
  DeliveryLoop(*timer, aligned);
}

void Ticker::DeliveryLoop(PeriodicTimer& timer, bool aligned) {
  // When aligned, the first tick is delivered at once: it falls on the aligned moment.
  bool immediate = aligned;
  for (;;) {
    std::optional<absl::Time> reading;
    if (immediate) {
      immediate = false;
      reading = clock_.Now();
    } else {
      reading = timer.Next(stop_ch_);
      if (!reading) break;
    }
    absl::MutexLock l(&mu_);
    if (stop_ch_closed_) break;  // a tick that raced with Stop is not delivered
    Deliver(*reading);
  }
  absl::MutexLock l(&mu_);
  CloseAllLocked();
}

void Ticker::Deliver(absl::Time reading) {
  for (auto& [name, sp] : subscribers_) {
    Subscriber& s = *sp;
    if (!s.started_ || s.ch_closed_) continue;
    if (s.ticks_to_skip_ > 0) {
      --s.ticks_to_skip_;
      continue;
    }
    s.ticks_to_skip_ = s.period_ - 1;
    absl::Time untaken;
    if (s.ch_.TryReceive(&untaken) == chan::RecvStatus::kOk) {
      ++s.dropped_;
      ++dropped_;
      if (s.min_success_pct_ > 0 && !s.last_tick_lost_) {
        s.last_tick_lost_ = true;
        const bool warm = s.success_pct_.samples == MovingAverage::kMaxSamples;
        s.success_pct_.AddSample(false);
        if (warm && s.success_pct_.PercentSuccess() < s.min_success_pct_) {
          s.nuked_by_lost_ticks_ = true;
          s.ch_.Close();
          s.ch_closed_ = true;
          continue;
        }
      }
    } else if (s.min_success_pct_ > 0) {
      s.last_tick_lost_ = false;
      s.success_pct_.AddSample(true);
    }
    absl::Time tick = reading;
    s.ch_.TrySend(std::move(tick));  // the slot is empty: this cannot fail
  }
}

void Ticker::CloseAllLocked() {
  for (auto& [name, s] : subscribers_) {
    if (!s->ch_closed_) {
      s->ch_.Close();
      s->ch_closed_ = true;
    }
  }
}

void Ticker::MaybeFinishLocked() {
  if (stop_ch_closed_ && !finish_ch_closed_ && subscribers_.empty()) {
    finish_ch_closed_ = true;
    finish_ch_.Fire();
  }
}

std::shared_ptr<Subscriber> Ticker::Subscribe(const std::string& name) {
  return Register(name, /*dry=*/false);
}

std::shared_ptr<Subscriber> Ticker::DrySubscribe(const std::string& name) {
  return Register(name, /*dry=*/true);
}

std::shared_ptr<Subscriber> Ticker::Register(const std::string& name, bool dry) {
  absl::MutexLock l(&mu_);
  int64_t dropped = 0;
  auto it = subscribers_.find(name);
  if (it != subscribers_.end()) {
    Subscriber& old = *it->second;
    dropped = old.dropped_;
    if (!old.ch_closed_) {
      old.ch_.Close();
      old.ch_closed_ = true;
      old.unsubscribed_ = true;
    }
  }
  std::shared_ptr<Subscriber> s(new Subscriber(this, name, dropped));
  if (stop_ch_closed_ || dry) {
    s->ch_.Close();
    s->ch_closed_ = true;
  }
  subscribers_[name] = s;
  return s;
}

void Ticker::Unsubscribe(Subscriber* s) {
  std::shared_ptr<Subscriber> keep;  // released after the lock
  absl::MutexLock l(&mu_);
  if (!s->unsubscribed_) {
    s->unsubscribed_ = true;
    // Only this subscriber's own entry: a replaced one must not remove its successor.
    auto it = subscribers_.find(s->name_);
    if (it != subscribers_.end() && it->second.get() == s) {
      keep = std::move(it->second);
      subscribers_.erase(it);
    }
  }
  if (!s->ch_closed_) {
    s->ch_.Close();
    s->ch_closed_ = true;
  }
  MaybeFinishLocked();
}

void Ticker::Stop() {
  absl::MutexLock l(&mu_);
  if (stop_ch_closed_) return;
  stop_ch_closed_ = true;
  stop_ch_.Fire();  // also ends the task's wait for its timer
  MaybeFinishLocked();
}

chan::Signal& Ticker::FinishCh() { return finish_ch_; }

chan::Signal& Ticker::StopCh() { return stop_ch_; }

bool Ticker::Stopped() const {
  absl::MutexLock l(&mu_);
  return stop_ch_closed_;
}

int64_t Ticker::Dropped() const {
  absl::MutexLock l(&mu_);
  return dropped_;
}

std::map<std::string, int64_t> Ticker::DroppedDetails() const {
  absl::MutexLock l(&mu_);
  std::map<std::string, int64_t> out;
  for (const auto& [name, s] : subscribers_) out[name] = s->dropped_;
  return out;
}

bool Ticker::IsSubscribed(const std::string& name) const {
  absl::MutexLock l(&mu_);
  return subscribers_.contains(name);
}

std::string Ticker::String() const {
  absl::MutexLock l(&mu_);
  std::vector<std::string> subs;
  subs.reserve(subscribers_.size());
  for (const auto& [name, s] : subscribers_) {
    subs.push_back(absl::StrCat(name, "(chClosed:", Bool(s->ch_closed_), ")"));
  }
  std::sort(subs.begin(), subs.end());
  return absl::StrCat("polytick.ticker{subscribers:{", absl::StrJoin(subs, ","),
                      "}, stopChClosed:", Bool(stop_ch_closed_),
                      ", finishChClosed:", Bool(finish_ch_closed_), ", dropped:", dropped_, "}");
}

}  // namespace rz::polytick
