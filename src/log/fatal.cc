/*
 * Forwards fatal exits to the logging facility and turns the main task's escaped exception into
 * the text of a PANIC line.
 */
#include "log/fatal.h"

#include <string>

#include "core/panic.h"
#include "core/text.h"
#include "platform/stack.h"

namespace rz::fatal {

void LogFatal(std::string_view message, log::SourceLocation loc) {
  log::log_internal::EmitFatal(message, &loc);
}

void SetWatchdogDelay(absl::Duration delay) { log::log_internal::SetFatalWatchdogDelay(delay); }

namespace fatal_internal {

void FatalExit(int code, std::string_view message, const log::SourceLocation* loc) {
  // The lambda may refer to this call's parameters because log_internal::FatalExit runs it before
  // ending the process and does not return.
  log::log_internal::FatalExit(
      code, [&] { return std::string(message); }, loc, log::log_internal::FatalPid::kAlways);
}

void PanicExit(std::exception_ptr failure) {
  constexpr int kPanicExitCode = 125;
  log::log_internal::FatalExit(
      kPanicExitCode,
      [&] {
        std::string what;
        std::string stack;
        try {
          // Rethrowing recovers the exception's type and makes it current again, which
          // DescribeCurrentException in the catch-all branch needs.
          std::rethrow_exception(failure);
        } catch (const Failure& f) {
          what = f.message();
          stack = f.stack();
        } catch (...) {
          what = DescribeCurrentException();
          stack = platform::StackTrace(1);
        }
        return Sprintln("PANIC:", what, stack);
      },
      nullptr, log::log_internal::FatalPid::kAlways);
}

}  // namespace fatal_internal
}  // namespace rz::fatal
