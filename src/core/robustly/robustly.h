// The task runner: runs a task body again after an unexpected failure, and ends the
// process when failures come too fast for too long.
//
//   robustly::RunOptions opts;          // 1 failure/s for at most 5 s, stacks logged
//   opts.Logger = &warn_logger;
//   std::jthread t([&] { robustly::Run([&] { Accumulate(...); }, opts); });
//
// An unexpected failure is an rz::Failure (see core/panic.h) or any other C++ exception
// that leaves the body. Expected failures are absl::Status values that the body handles
// itself.
#ifndef RZ_CORE_ROBUSTLY_ROBUSTLY_H_
#define RZ_CORE_ROBUSTLY_ROBUSTLY_H_

#include <memory>
#include <string>

#include "absl/functional/function_ref.h"
#include "absl/time/time.h"
#include "core/clock.h"
#include "core/ewma/ewma.h"
#include "core/logger.h"

namespace rz::robustly {

// Options of Run. A default-constructed RunOptions holds the defaults.
struct RunOptions {
  // Failures per second that may be exceeded only briefly; 0 means 1.
  double RateLimit = 1;
  // How long the failure rate may stay above RateLimit before Run gives up; 0 means 1 s.
  // Also the age, in seconds, of the moving average of the failure rate.
  absl::Duration Timeout = absl::Seconds(5);
  // Pause before running a failed body again; 0 or less means none.
  absl::Duration RetryDelay = absl::ZeroDuration();
  // Log each failure with the stack trace of the failing task.
  bool PrintStack = true;
  // Where failures are logged (not owned; must outlive Run). Null means a plain line
  // logger on standard error.
  rz::Logger* Logger = nullptr;
};

// Runs `body` until it returns normally and returns the number of unexpected failures
// seen. After each failure the failure is logged with "[robustly]" and its stack trace
// (when options.PrintStack is set), and the body runs again after options.RetryDelay.
// When the moving average of the failure rate has stayed above options.RateLimit for
// options.Timeout, the process ends: "giving up after N errors at R/sec since T" on
// standard error and exit code 2.
int Run(absl::FunctionRef<void()> body, const RunOptions& options = RunOptions(),
        Clock& clock = RealClock());  // tests pass a FakeClock

namespace internal {

// The give-up rule of Run: fed with the time of each failure, it tells when failures
// have come faster than the rate limit for longer than the time-out.
class GiveUpRule {
 public:
  // `options` after the substitution of zero values; `start` is when Run started.
  GiveUpRule(double rate_limit, absl::Duration timeout, absl::Time start);

  // Records a failure at `now`; returns true when Run must give up.
  bool Failed(absl::Time now);

  int failures() const { return failures_; }
  double rate() const { return average_->Value(); }
  // When the average last rose above the limit (meaningful once it has).
  absl::Time first_exceeded() const { return first_exceeded_; }

 private:
  double rate_limit_;
  absl::Duration timeout_;
  std::unique_ptr<ewma::MovingAverage> average_;
  int failures_ = 0;
  absl::Time previous_;
  bool below_limit_ = true;
  bool within_timeout_ = true;
  absl::Time first_exceeded_ = absl::InfinitePast();
};

// The give-up message without its line end.
std::string GiveUpMessage(const GiveUpRule& rule);

}  // namespace internal

}  // namespace rz::robustly

#endif  // RZ_CORE_ROBUSTLY_ROBUSTLY_H_
