// Fatal exits with an exit code, and the main task's last-resort handler.
//
// Both write through the logging facility and end the process within about five seconds
// even when writing the line blocks (a full pipe, a hung file system): a watchdog thread
// ends the process with the same code if the write has not finished by then.
#ifndef RZ_LOG_FATAL_H_
#define RZ_LOG_FATAL_H_

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "absl/time/time.h"
#include "log/log.h"

namespace rz::fatal {

namespace fatal_internal {
[[noreturn]] void FatalExit(int code, std::string_view message, const log::SourceLocation* loc);
[[noreturn]] void PanicExit(std::exception_ptr failure);
}  // namespace fatal_internal

// Writes "[FATAL] pid[N] " and `message` (always with the process id) when the current level
// is at least FATAL. `loc` is the place reported at level SOURCE.
void LogFatal(std::string_view message, log::SourceLocation loc = log::SourceLocation::current());

// Logs the values separated by spaces as a FATAL line (see LogFatal) and ends the process
// with `code`; after at most about five seconds even if the write blocks.
//
//   fatal::Fatalln(5, "lock already held:", path);
template <typename... Rest>
[[noreturn]] void Fatalln(int code, log::log_internal::FirstValue first, const Rest&... rest) {
  fatal_internal::FatalExit(code, log::log_internal::JoinLn(first, rest...), &first.loc());
}

// Runs `body`, the main task. When it unwinds with an exception, writes through LogFatal the
// operands "PANIC:", the failure's message and the stack trace (of the Panic call for an
// rz::Failure, else of the place where it was caught), separated by spaces, and ends the
// process with exit code 125 (after at most about five seconds). Otherwise returns what
// `body` returns.
//
//   int main(int argc, char** argv) { return fatal::CatchPanic([&] { return Run(argc, argv); }); }
template <typename F>
decltype(auto) CatchPanic(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    fatal_internal::PanicExit(std::current_exception());
  }
}

// The time after which the watchdog of every fatal exit (Fatalln, CatchPanic and log::Fatal,
// Fatalf, Fatalln) ends the process (5 seconds); tests shorten it.
void SetWatchdogDelay(absl::Duration delay);

}  // namespace rz::fatal

#endif  // RZ_LOG_FATAL_H_
