// The minimal logger interface handed to components that log (listeners, the API client,
// the accumulator, the task runner), and its do-nothing implementation.
//
// Formats are absl::StrFormat formats (checked at compile time). There is no %v: format a
// duration with FormatDuration (core/text.h) and print it with %s.
#ifndef RZ_CORE_LOGGER_H_
#define RZ_CORE_LOGGER_H_

#include <string>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/text.h"

namespace rz {

// The levels of the process log; the numbers are the values of the log-level option.
enum class LogLevel : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,
};

// The logging interface of libraries. The process log implements it (log::Logger); tests
// hand in their own to see what was logged.
//
//   logger.Logf(LogLevel::kDebug, "dial %s failed: %s", address, why);  // formats only
//                                                                      // when DEBUG is on
class Logger {
 public:
  virtual ~Logger() = default;

  // Whether lines of `level` are written; the leveled operations below format nothing
  // when they are not. Everything is written unless an implementation says otherwise.
  virtual bool Enabled(LogLevel level) const { return true; }

  // Receives a finished message of `level`. By default the level is dropped and the
  // message goes to Output.
  virtual void OutputAt(LogLevel level, std::string message) { Output(std::move(message)); }

  // Formats and writes one line of `level`, when that level is enabled.
  template <typename... Args>
  void Logf(LogLevel level, const absl::FormatSpec<Args...>& format, const Args&... args) {
    if (!Enabled(level)) return;
    OutputAt(level, absl::StrFormat(format, args...));
  }

  // Writes the values separated by spaces (see Println) as one line of `level`, when that
  // level is enabled.
  template <typename... Args>
  void Logln(LogLevel level, const Args&... args) {
    if (!Enabled(level)) return;
    OutputAt(level, Sprintln(args...));
  }

  // A WARN line, formatted.
  template <typename... Args>
  void Warnf(const absl::FormatSpec<Args...>& format, const Args&... args) {
    Logf(LogLevel::kWarn, format, args...);
  }

  // Formats and writes one line (a line end is added unless the text ends with one).
  template <typename... Args>
  void Printf(const absl::FormatSpec<Args...>& format, const Args&... args) {
    Output(absl::StrFormat(format, args...));
  }

  // Writes the values in their default text form (core/text.h: durations as 1.5s, errors as
  // their message) separated by single spaces, followed by a line end.
  template <typename... Args>
  void Println(const Args&... args) {
    Output(Sprintln(args...));
  }

  // Receives each finished message. Implementations must be safe from any thread.
  virtual void Output(std::string message) = 0;
};

// Discards everything.
class NopLogger final : public Logger {
 public:
  void Output(std::string) override {}
};

}  // namespace rz

#endif  // RZ_CORE_LOGGER_H_
