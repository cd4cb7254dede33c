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

class Logger {
 public:
  virtual ~Logger() = default;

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
