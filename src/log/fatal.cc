#include "log/fatal.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "core/panic.h"
#include "core/text.h"
#include "platform/stack.h"

namespace rz::fatal {
namespace {

std::atomic<int64_t> watchdog_delay_ns{5'000'000'000};

// Ends the process with `code` after the watchdog delay, whatever the caller is doing.
void StartWatchdog(int code) {
  const absl::Duration delay = absl::Nanoseconds(watchdog_delay_ns.load());
  try {
    std::thread([code, delay] {
      absl::SleepFor(delay);
      log::log_internal::Exit(code);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: go on without the watchdog rather than fail on the way out.
  }
}

}  // namespace

void LogFatal(std::string_view message, log::SourceLocation loc) {
  log::log_internal::EmitFatal(message, &loc);
}

void SetWatchdogDelay(absl::Duration delay) {
  watchdog_delay_ns.store(absl::ToInt64Nanoseconds(delay));
}

namespace fatal_internal {

void FatalExit(int code, std::string_view message, const log::SourceLocation* loc) {
  StartWatchdog(code);
  log::log_internal::EmitFatal(message, loc);
  log::log_internal::Exit(code);
}

void PanicExit(std::exception_ptr failure) {
  constexpr int kPanicExitCode = 125;
  StartWatchdog(kPanicExitCode);
  std::string what;
  std::string stack;
  try {
    std::rethrow_exception(failure);
  } catch (const Failure& f) {
    what = f.message();
    stack = f.stack();
  } catch (...) {
    what = DescribeCurrentException();
    stack = platform::StackTrace(1);
  }
  log::log_internal::EmitFatal(Sprintln("PANIC:", what, stack), nullptr);
  log::log_internal::Exit(kPanicExitCode);
}

}  // namespace fatal_internal
}  // namespace rz::fatal
