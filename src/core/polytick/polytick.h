// A shared periodic ticker that delivers each tick to many named subscribers and never
// waits for a slow one.
//
//   std::unique_ptr<polytick::Ticker> ticker =
//       polytick::New(absl::Seconds(1), absl::Seconds(1));   // ticks on whole seconds
//   std::shared_ptr<polytick::Subscriber> sub = ticker->Subscribe("SendLoop");
//   while (std::optional<absl::Time> tick = sub->C().Receive()) { ... }
//   sub->Unsubscribe();
//   ...
//   ticker->Stop();              // closes every subscriber's queue
//   ticker->FinishCh().Wait();   // fires once every subscriber has unsubscribed
//
// Every subscriber has a one-slot queue that holds the newest tick: a tick not taken by
// the time the next one comes is replaced and counted as dropped. A dry subscription
// receives nothing (its queue is closed from the start) but keeps the finish signal
// waiting until it unsubscribes.
//
// Thread safety: every operation may be called from any thread. One mutex per ticker
// guards the ticker and all its subscribers; a delivery holds it for one pass and only
// uses non-blocking queue operations.
#ifndef RZ_CORE_POLYTICK_POLYTICK_H_
#define RZ_CORE_POLYTICK_POLYTICK_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/chan.h"
#include "core/clock.h"

namespace rz::polytick {

// The clock seam lives in core/clock.h; these names are kept for the ticker's users.
using Clock = rz::Clock;
using PeriodicTimer = rz::PeriodicTimer;
inline Clock& RealClock() { return rz::RealClock(); }

// The on-time record of a subscriber: the outcomes of the latest deliveries, 1 for a tick
// taken in time and 0 for a drop, newest in the lowest bit.
struct MovingAverage {
  static constexpr uint32_t kMaxSamples = 31;

  void AddSample(bool success) {
    val = (val << 1) | (success ? 1u : 0u);
    if (samples < kMaxSamples) ++samples;
  }
  // The share of set bits among all 32, in whole percent (rounded down).
  int PercentSuccess() const;

  uint32_t val = 0;
  uint32_t samples = 0;
};

class Ticker;

// One named subscription of a Ticker. Shared by the ticker (while registered) and the
// subscribing task.
class Subscriber {
 public:
  // Returns the queue that receives the ticks, and marks the subscriber started: ticks
  // are delivered only from the first call on. The queue is closed when the subscriber
  // unsubscribes, is replaced, is dropped by the on-time watch, or the ticker stops.
  // Readers only receive from it: the ticker alone sends on it and closes it.
  chan::Queue<absl::Time>& C();
  const std::string& Name() const { return name_; }
  // Removes the subscription and closes its queue. The last Unsubscribe after Stop fires
  // the ticker's finish signal. Calling it again does nothing.
  void Unsubscribe();

  // Delivers only every `period`-th tick (period >= 1), after skipping `ticks_to_skip`.
  void SetPeriod(int period, int ticks_to_skip);
  // Watches the on-time rate: once 31 deliveries have been recorded, a drop that brings
  // the share of ticks taken in time below `min_success_pct` closes the queue. A run of
  // consecutive drops counts as one late delivery. 0 or less switches the watch off.
  void NukeOnDroppedRate(int min_success_pct);
  // True when the on-time watch closed the queue.
  bool NukedByDroppedRate() const;
  // Ticks dropped for this subscriber, including those of the subscriber of the same name
  // that it replaced.
  int64_t Dropped() const;

  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

 private:
  friend class Ticker;
  Subscriber(Ticker* owner, std::string name, int64_t dropped);

  chan::Queue<absl::Time> ch_{1};
  Ticker* const owner_;  // outlives the subscriber's use, see Ticker
  const std::string name_;
  // The fields below are guarded by owner_->mu_.
  bool started_ = false;
  bool ch_closed_ = false;
  bool unsubscribed_ = false;
  bool nuked_by_lost_ticks_ = false;
  bool last_tick_lost_ = false;
  int64_t dropped_ = 0;
  int period_ = 1;
  int ticks_to_skip_ = 0;
  int min_success_pct_ = 0;
  MovingAverage success_pct_;
};

// A periodic ticker with named subscribers.
//
// The ticker must outlive every use of its subscribers. Destroying it stops it and waits
// for its task to end.
class Ticker {
 public:
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Registers a subscriber under `name`. A subscriber already registered under that name
  // is replaced: its queue is closed and its drop count carried over. After Stop the new
  // subscriber's queue is closed at once.
  std::shared_ptr<Subscriber> Subscribe(const std::string& name);
  // Registers a subscriber that never receives a tick (its queue is closed at once) but
  // keeps the finish signal from firing until it unsubscribes.
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name);

  // Stops the ticker: fires the stop signal, after which every subscriber's queue is
  // closed; fires the finish signal at once when no subscriber is registered. A second
  // call does nothing.
  void Stop();
  // Fires once the ticker is stopped and no subscriber is left.
  chan::Signal& FinishCh();
  // Fires when Stop is called.
  chan::Signal& StopCh();
  bool Stopped() const;

  // Ticks dropped over all subscribers.
  int64_t Dropped() const;
  // Ticks dropped per registered subscriber.
  std::map<std::string, int64_t> DroppedDetails() const;
  bool IsSubscribed(const std::string& name) const;

  // "polytick.ticker{subscribers:{a(chClosed:false),b(chClosed:true)},
  //  stopChClosed:false, finishChClosed:false, dropped:0}", subscribers sorted by name.
  std::string String() const;

 private:
  friend std::unique_ptr<Ticker> New(absl::Duration, absl::Duration, Clock&);
  friend class Subscriber;

  Ticker(absl::Duration period, absl::Duration phase, Clock& clock);
  std::shared_ptr<Subscriber> Register(const std::string& name, bool dry);
  void Unsubscribe(Subscriber* s);
  void RunTask();
  void DeliveryLoop(PeriodicTimer& timer, bool aligned);
  void Deliver(absl::Time reading) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void CloseAllLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void MaybeFinishLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const absl::Duration period_;
  const absl::Duration phase_;
  Clock& clock_;

  mutable absl::Mutex mu_;
  std::map<std::string, std::shared_ptr<Subscriber>> subscribers_ ABSL_GUARDED_BY(mu_);
  chan::Signal stop_ch_;
  chan::Signal finish_ch_;
  bool stop_ch_closed_ ABSL_GUARDED_BY(mu_) = false;
  bool finish_ch_closed_ ABSL_GUARDED_BY(mu_) = false;
  int64_t dropped_ ABSL_GUARDED_BY(mu_) = 0;

  std::thread task_;  // started last, joined by the destructor
};

// Creates a ticker and starts its task. With a phase of 0 or more, the first tick comes
// at the next moment whose time since the Unix epoch, modulo `period`, equals `phase`
// (a phase equal to the period aligns to whole periods), and the following ticks one
// period apart. A negative phase means no alignment: the first tick comes one period
// after the start. REQUIRES: period > 0.
std::unique_ptr<Ticker> New(absl::Duration period, absl::Duration phase,
                            Clock& clock = RealClock());

}  // namespace rz::polytick

#endif  // RZ_CORE_POLYTICK_POLYTICK_H_
