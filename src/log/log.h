// The process-wide logging facility.
//
// Every line goes through one line writer, to standard error at start and to the rotating
// log file after UseLogfile. A line reads
//
//   line    = date " " time " " [ file ":" lineno ": " ] message LF
//   date    = YYYY "/" MM "/" DD          (local time)
//   time    = hh ":" mm ":" ss
//   message = "[" TAG "] " text                 when the current level is below INFO
//           / "[" TAG "] pid[" PID "] " text    at INFO and above
//
// The file and line of the logging statement appear only at level SOURCE (7). A line end
// is added unless the text already ends with one.
//
// Operations ending in "f" take an absl::StrFormat format literal, checked against the
// argument types when the call is compiled (there is no %v or %q: print durations with %s
// and rz::FormatDuration, quoted text with %s and rz::Quote); those ending in "ln" join their
// values with spaces and add a line end; Warn and Fatal concatenate their values, with a
// space only between two neighbours that are both not texts (see rz::Sprint). Values are
// printed in their default text form (rz::ValueText): durations as 1.5s, errors
// (absl::Status) as their message.
//
//   log::Printf("listening on %s", addr);          // INFO
//   log::Warnln("compressing workunit failed, discarding:", status);
//
// All operations are thread-safe; each line is written whole under one lock.
#ifndef RZ_LOG_LOG_H_
#define RZ_LOG_LOG_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "core/clock.h"
#include "core/logger.h"
#include "core/text.h"
#include "log/logfile.h"

namespace rz::log {

// The levels are those of the library logging interface (core/logger.h).
using LogLevel = ::rz::LogLevel;

// The file and line of a logging statement. (std::source_location is not available with
// every compiler this project is built with; these builtins are.)
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE()) {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr int line() const { return line_; }

 private:
  constexpr SourceLocation(const char* file, int line) : file_(file), line_(line) {}
  const char* file_;
  int line_;
};

// "DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"; the number
// for other values.
std::string LevelName(LogLevel level);

// Sets the current level, clamped to 0..7. Level 7 (SOURCE) stores 6 (DEBUG) and adds the
// file and line of the logging statement to every line; any other level removes them.
void SetLevel(int level);

// The current level (never 7: see SetLevel).
LogLevel GetLevel();

// True when lines of `level` are written at the current level.
bool Enabled(LogLevel level);

// Switches the destination to the rotating log file `path` (created 0640 when missing).
// Missing options mean no rotation. On an error (the file cannot be opened) nothing
// changes and the error is returned.
absl::Status UseLogfile(const std::string& path,
                        std::optional<logfile::Options> opts = std::nullopt);

// Switches the destination to the system log (facility daemon; FATAL lines at priority
// crit, ERROR err, WARN warning, INFO and VERBOSE info, DEBUG debug). The system log stamps
// lines itself, so they carry no date and time. Unimplemented where the platform has no
// system log, with the message "syslog unsupported".
absl::Status UseSyslog();

// Where finished lines go. Called under the line lock, once per line; implementations need
// no lock of their own.
class Destination {
 public:
  virtual ~Destination() = default;
  // Writes one line, which ends with a line end. `level` is the line's level (INFO for the
  // plain lines of LineLogger()). Errors are ignored by the facility: the line is lost.
  virtual absl::Status Write(LogLevel level, std::string_view line) = 0;
  // False when the destination stamps lines itself: the date and time are then left out.
  virtual bool WantsDateTime() const { return true; }
};

// A destination that writes each line with one write(2) to the file descriptor `fd`
// (which it does not own).
std::unique_ptr<Destination> FdDestination(int fd);

// Replaces the destination (standard error at start). The facility owns it from now on.
void SetDestination(std::unique_ptr<Destination> destination);

// Replaces the clock of the date and time prefix (RealClock() when null; borrowed, it must
// stay alive until replaced) and the time zone it is shown in (the local one at start).
void SetClock(Clock* clock, absl::TimeZone tz = absl::LocalTimeZone());

// The plain line logger: lines with the date and time prefix, without level tag, process id
// or level filtering, through the facility's destination. Lives for the whole process.
rz::Logger& LineLogger();

namespace log_internal {

// Called only when a format does not match its arguments: as it is not constexpr, the
// compiler stops at the call and names it.
void FormatDoesNotMatchTheArguments();

// Checks a format against the argument types the way absl::StrFormat does at run time:
// the number of conversions (and of '*' widths and precisions) equals the number of
// arguments and each conversion character accepts its argument's type. Formats with
// positional arguments ("%1$d") are left to the run-time check.
template <typename... Args>
consteval bool FormatMatches(const char* f) {
  using absl::str_format_internal::ArgumentToConv;
  using absl::str_format_internal::Contains;
  using absl::str_format_internal::FormatConversionCharSetInternal;
  constexpr absl::FormatConversionCharSet kSets[] = {ArgumentToConv<Args>()...,
                                                     absl::FormatConversionCharSet{}};
  constexpr size_t kCount = sizeof...(Args);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t arg = 0;
  for (size_t i = 0; f[i] != '\0'; ++i) {
    if (f[i] != '%') continue;
    ++i;
    if (f[i] == '%') continue;
    size_t j = i;
    while (digit(f[j])) ++j;
    if (f[j] == '$') return true;  // positional
    while (f[i] == '-' || f[i] == '+' || f[i] == ' ' || f[i] == '#' || f[i] == '0') ++i;
    if (f[i] == '*') {
      if (arg >= kCount || !Contains(kSets[arg], FormatConversionCharSetInternal::kStar)) {
        return false;
      }
      ++arg;
      ++i;
    } else {
      while (digit(f[i])) ++i;
    }
    if (f[i] == '.') {
      ++i;
      if (f[i] == '*') {
        if (arg >= kCount || !Contains(kSets[arg], FormatConversionCharSetInternal::kStar)) {
          return false;
        }
        ++arg;
        ++i;
      } else {
        while (digit(f[i])) ++i;
      }
    }
    while (f[i] == 'h' || f[i] == 'l' || f[i] == 'L' || f[i] == 'j' || f[i] == 'z' || f[i] == 't' ||
           f[i] == 'q') {
      ++i;
    }
    const char c = f[i];
    bool known = false;
    for (const char* k = "csdioxXufFeEgGaAnp"; *k != '\0'; ++k) known = known || *k == c;
    if (!known || arg >= kCount || !Contains(kSets[arg], c)) return false;
    ++arg;
  }
  return arg == kCount;
}

// A format string and the place of the logging statement that gave it. Converts implicitly
// from a string literal, so the location is that of the call. The format is checked
// against the argument types at compile time.
template <typename... Args>
class FormatAt {
 public:
#ifdef ABSL_INTERNAL_ENABLE_FORMAT_CHECKER
  FormatAt(const char* format,  // NOLINT: implicit by design
           SourceLocation loc = SourceLocation::current())
      __attribute__((enable_if(absl::str_format_internal::ValidFormatImpl<
                                   absl::str_format_internal::ArgumentToConv<Args>()...>(format),
                               "format does not match the arguments")))
      : format_(format), loc_(loc) {}
#else
  consteval FormatAt(const char* format,  // NOLINT: implicit by design
                     SourceLocation loc = SourceLocation::current())
      : format_(format), loc_(loc) {
    if (!FormatMatches<Args...>(format)) FormatDoesNotMatchTheArguments();
  }
#endif

  std::string Format(const Args&... args) const {
    std::string out;
    if (!absl::FormatUntyped(&out, absl::UntypedFormatSpec(format_), {absl::FormatArg(args)...})) {
      out = absl::StrCat(format_, " %!(BADFORMAT");
      ((out.push_back(' '), AppendValueText(&out, args)), ...);
      out.push_back(')');
    }
    return out;
  }
  const SourceLocation& loc() const { return loc_; }

 private:
  absl::string_view format_;
  SourceLocation loc_;
};

// The first value of a Println-like call and the place of the logging statement. Holds a
// pointer to the value, valid for the duration of the call.
class FirstValue {
 public:
  template <typename T>
  FirstValue(const T& value,  // NOLINT: implicit by design
             SourceLocation loc = SourceLocation::current())
      : value_(&value),
        append_([](std::string* out, const void* v) {
          AppendValueText(out, *static_cast<const T*>(v));
        }),
        is_text_(kIsTextValue<T>),
        loc_(loc) {}

  void AppendTo(std::string* out) const { append_(out, value_); }
  bool is_text() const { return is_text_; }
  const SourceLocation& loc() const { return loc_; }

 private:
  const void* value_;
  void (*append_)(std::string*, const void*);
  bool is_text_;
  SourceLocation loc_;
};

// Values joined with spaces, with a line end (Println).
template <typename... Rest>
std::string JoinLn(const FirstValue& first, const Rest&... rest) {
  std::string s;
  first.AppendTo(&s);
  ((s.push_back(' '), AppendValueText(&s, rest)), ...);
  s.push_back('\n');
  return s;
}

// Values concatenated, a space only between two non-texts (Print).
template <typename... Rest>
std::string Join(const FirstValue& first, const Rest&... rest) {
  std::string s;
  first.AppendTo(&s);
  bool prev_text = first.is_text();
  auto one = [&](const auto& v) {
    constexpr bool text = kIsTextValue<std::decay_t<decltype(v)>>;
    if (!text && !prev_text) s.push_back(' ');
    AppendValueText(&s, v);
    prev_text = text;
  };
  (one(rest), ...);
  (void)one;
  return s;
}

// Writes `message` as a line of `level` (tag and, at INFO and above, the process id) when
// the level is enabled.
void Emit(LogLevel level, std::string_view message, const SourceLocation* loc);

// Writes "[FATAL] pid[N] message" when the current level is at least FATAL, whatever the
// level otherwise implies for the process id.
void EmitFatal(std::string_view message, const SourceLocation* loc);

// Ends the process with `code` at once (no destructors, no exit handlers).
[[noreturn]] void Exit(int code);

// How a fatal line carries the process id: as every other line (at INFO and above), or
// always.
enum class FatalPid { kAsOtherLines, kAlways };

// The one way a fatal exit ends the process: starts a watchdog thread that ends the process
// with `code` after the watchdog delay (5 seconds; see fatal::SetWatchdogDelay) whatever the
// caller is doing, then builds the line with `message`, writes it at level FATAL and ends
// the process with `code`. The watchdog covers a write that blocks (a full pipe, a hung file
// system) and the building of the line (a panic's stack trace).
[[noreturn]] void FatalExit(int code, absl::FunctionRef<std::string()> message,
                            const SourceLocation* loc, FatalPid pid);

// Sets the watchdog delay of FatalExit.
void SetFatalWatchdogDelay(absl::Duration delay);

template <typename... Args>
using Format = FormatAt<std::type_identity_t<Args>...>;

}  // namespace log_internal

// DEBUG (6), formatted.
template <typename... Args>
void Debugf(log_internal::Format<Args...> format, const Args&... args) {
  if (!Enabled(LogLevel::kDebug)) return;
  log_internal::Emit(LogLevel::kDebug, format.Format(args...), &format.loc());
}

// DEBUG (6), values separated by spaces, line end appended.
template <typename... Rest>
void Debugln(log_internal::FirstValue first, const Rest&... rest) {
  if (!Enabled(LogLevel::kDebug)) return;
  log_internal::Emit(LogLevel::kDebug, log_internal::JoinLn(first, rest...), &first.loc());
}
void Debugln(SourceLocation loc = SourceLocation::current());

// WARN (3), values concatenated (a space only between two non-texts).
template <typename... Rest>
void Warn(log_internal::FirstValue first, const Rest&... rest) {
  if (!Enabled(LogLevel::kWarn)) return;
  log_internal::Emit(LogLevel::kWarn, log_internal::Join(first, rest...), &first.loc());
}

// WARN (3), formatted.
template <typename... Args>
void Warnf(log_internal::Format<Args...> format, const Args&... args) {
  if (!Enabled(LogLevel::kWarn)) return;
  log_internal::Emit(LogLevel::kWarn, format.Format(args...), &format.loc());
}

// WARN (3), values separated by spaces, line end appended.
template <typename... Rest>
void Warnln(log_internal::FirstValue first, const Rest&... rest) {
  if (!Enabled(LogLevel::kWarn)) return;
  log_internal::Emit(LogLevel::kWarn, log_internal::JoinLn(first, rest...), &first.loc());
}
void Warnln(SourceLocation loc = SourceLocation::current());

// INFO (4), formatted.
template <typename... Args>
void Printf(log_internal::Format<Args...> format, const Args&... args) {
  if (!Enabled(LogLevel::kInfo)) return;
  log_internal::Emit(LogLevel::kInfo, format.Format(args...), &format.loc());
}

// INFO (4), values separated by spaces, line end appended.
template <typename... Rest>
void Println(log_internal::FirstValue first, const Rest&... rest) {
  if (!Enabled(LogLevel::kInfo)) return;
  log_internal::Emit(LogLevel::kInfo, log_internal::JoinLn(first, rest...), &first.loc());
}
void Println(SourceLocation loc = SourceLocation::current());

// FATAL (1) as Warn, then the process ends with exit code 1 whatever the level (after at most
// about five seconds even if the write blocks; see log_internal::FatalExit).
template <typename... Rest>
[[noreturn]] void Fatal(log_internal::FirstValue first, const Rest&... rest) {
  log_internal::FatalExit(
      1, [&] { return log_internal::Join(first, rest...); }, &first.loc(),
      log_internal::FatalPid::kAsOtherLines);
}

// FATAL (1), formatted, then exit code 1.
template <typename... Args>
[[noreturn]] void Fatalf(log_internal::Format<Args...> format, const Args&... args) {
  log_internal::FatalExit(
      1, [&] { return format.Format(args...); }, &format.loc(),
      log_internal::FatalPid::kAsOtherLines);
}

// FATAL (1) as Println, then exit code 1.
template <typename... Rest>
[[noreturn]] void Fatalln(log_internal::FirstValue first, const Rest&... rest) {
  log_internal::FatalExit(
      1, [&] { return log_internal::JoinLn(first, rest...); }, &first.loc(),
      log_internal::FatalPid::kAsOtherLines);
}

// The facility as an rz::Logger, for components that take one (the API client, the
// accumulator): Printf and Println write INFO lines, Warnf WARN lines, all filtered by the
// current level. Holds no state; any number may exist.
class Logger final : public rz::Logger {
 public:
  void Output(std::string message) override;
  // Leveled lines from libraries: filtered by the current level, written with their tag.
  bool Enabled(LogLevel level) const override { return log::Enabled(level); }
  void OutputAt(LogLevel level, std::string message) override;

  template <typename... Args>
  void Warnf(log_internal::Format<Args...> format, const Args&... args) {
    log::Warnf<Args...>(format, args...);
  }
};

}  // namespace rz::log

#endif  // RZ_LOG_LOG_H_
