// The one clock seam of the agent: where every task, the ticker, the task runner, the
// accumulator, the log file writer and the parameter-store client take their time from.
// Production code uses RealClock(); tests substitute a FakeClock (core/fake_clock.h) and
// move time by hand, so that minute boundaries are crossed without waiting.
//
//   void Run() {                               // a task holding `rz::Clock& clock_`
//     while (clock_.Sleep(absl::Seconds(5), stop_)) Work(clock_.Now());
//   }
//
// Thread safety: every implementation may be called from any thread.
#ifndef RZ_CORE_CLOCK_H_
#define RZ_CORE_CLOCK_H_

#include <memory>
#include <optional>

#include "absl/time/time.h"
#include "core/chan.h"

namespace rz {

// A periodic timer made by a Clock. Used by one thread at a time.
class PeriodicTimer {
 public:
  virtual ~PeriodicTimer() = default;
  // Waits for the next tick and returns its clock reading. Returns nullopt when `stop`
  // fires first or the timer has ended. Ticks that nobody waited for are not queued up.
  virtual std::optional<absl::Time> Next(chan::Signal& stop) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual absl::Time Now() = 0;
  // Waits for `d` unless `stop` fires first; returns false when it did.
  virtual bool Sleep(absl::Duration d, chan::Signal& stop) = 0;
  // Waits for `d`; nothing interrupts it. For code that has no stop signal of its own.
  bool Sleep(absl::Duration d);
  // Starts a timer whose first tick comes one period from now.
  virtual std::unique_ptr<PeriodicTimer> NewPeriodicTimer(absl::Duration period) = 0;
};

// The wall clock, with timers on the monotonic clock so that they keep their rhythm when
// the wall clock is set. Lives for the whole process.
Clock& RealClock();

}  // namespace rz

#endif  // RZ_CORE_CLOCK_H_
