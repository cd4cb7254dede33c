#include "core/robustly/robustly.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/panic.h"
#include "core/text.h"
#include "platform/stack.h"

namespace rz::robustly {

namespace {

// The logger used when the options name none: each message on standard error, after the
// local date and time, as one write.
class StderrLineLogger final : public rz::Logger {
 public:
  void Output(std::string message) override {
    std::string line = FormatLogTime(absl::Now()) + " " + message;
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

// Writes the give-up message and ends the process at once: the failing task's peers are
// not waited for and no exit handlers run.
[[noreturn]] void GiveUp(const internal::GiveUpRule& rule) {
  std::string line = internal::GiveUpMessage(rule) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace

namespace internal {

GiveUpRule::GiveUpRule(double rate_limit, absl::Duration timeout, absl::Time start)
    : rate_limit_(rate_limit),
      timeout_(timeout),
      average_(ewma::NewMovingAverage(absl::ToDoubleSeconds(timeout))),
      previous_(start) {}

bool GiveUpRule::Failed(absl::Time now) {
  ++failures_;
  double d = absl::ToDoubleSeconds(now - previous_);
  // No failure for a whole time-out: whatever the average says, the rate has not stayed
  // above the limit, so an exceeding average starts a new time-out from here.
  if (now - previous_ >= timeout_) below_limit_ = true;
  if (d > 0) {
    average_->Add(1 / d);
    if (average_->Value() > rate_limit_) {
      if (below_limit_) first_exceeded_ = now;
      within_timeout_ = now < first_exceeded_ + timeout_;
      below_limit_ = false;
    } else {
      below_limit_ = true;
    }
  }
  previous_ = now;
  return !below_limit_ && !within_timeout_;
}

std::string GiveUpMessage(const GiveUpRule& rule) {
  return absl::StrFormat("giving up after %d errors at %.2f/sec since %s", rule.failures(),
                         rule.rate(), FormatTimeText(rule.first_exceeded()));
}

}  // namespace internal

int Run(absl::FunctionRef<void()> body, const RunOptions& options, Clock& clock) {
  const double rate_limit = options.RateLimit == 0 ? 1 : options.RateLimit;
  // A negative time-out would make the average meaningless; it counts as unset.
  const absl::Duration timeout =
      options.Timeout <= absl::ZeroDuration() ? absl::Seconds(1) : options.Timeout;
  StderrLineLogger stderr_logger;
  rz::Logger& logger = options.Logger != nullptr ? *options.Logger : stderr_logger;

  internal::GiveUpRule rule(rate_limit, timeout, clock.Now());
  for (;;) {
    std::string what;
    std::string stack;
    try {
      body();
      return rule.failures();
    } catch (const abi::__forced_unwind&) {
      throw;  // thread cancellation must unwind all the way
    } catch (const Failure& f) {
      what = f.message();
      stack = f.stack();
    } catch (...) {
      // Other exceptions carry no stack of their own; the runner's is the best left.
      what = DescribeCurrentException();
      stack = platform::StackTrace();
    }
    if (rule.Failed(clock.Now())) GiveUp(rule);
    if (options.PrintStack) logger.Printf("[robustly] %s\n%s", what, stack);
    if (options.RetryDelay > absl::ZeroDuration()) clock.Sleep(options.RetryDelay);
  }
}

}  // namespace rz::robustly
