/*
 * Tags messages with their level and process id, puts the date and time in front and hands each
 * finished line to one replaceable destination. Emit and EmitFatal check the level first, without
 * a lock; LineWriter then assembles and writes the line under a mutex, so lines of different
 * threads do not mix. Lines sent through LineLogger skip the level check and the tag. A fatal exit
 * starts a detached watchdog thread before it builds its line, so a writer that never returns
 * cannot keep the process alive.
 */
#include "log/log.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "platform/syslog.h"

namespace rz::log {
namespace {

class FdDest final : public Destination {
 public:
  explicit FdDest(int fd) : fd_(fd) {}
  absl::Status Write(LogLevel, std::string_view line) override {
    // write may take only part of the line: if it accepts 10 of 30 bytes, the next round sends the
    // other 20. A signal (EINTR) only repeats the call; on another error the rest of the line is
    // dropped.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return absl::InternalError(absl::StrCat("write: errno ", errno));
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return absl::OkStatus();
  }

 private:
  const int fd_;
};

class FileDest final : public Destination {
 public:
  explicit FileDest(std::unique_ptr<logfile::Writer> w) : w_(std::move(w)) {}
  absl::Status Write(LogLevel, std::string_view line) override { return w_->Write(line).status(); }

 private:
  std::unique_ptr<logfile::Writer> w_;
};

class SyslogDest final : public Destination {
 public:
  absl::Status Write(LogLevel level, std::string_view line) override {
    // Takes off one line end, the one LineWriter::Write guarantees; line ends inside the text
    // stay.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    platform::WriteSyslog(Severity(level), line);
    return absl::OkStatus();
  }
  bool WantsDateTime() const override { return false; }

 private:
  static platform::SyslogSeverity Severity(LogLevel level) {
    switch (level) {
      case LogLevel::kDisabled:
      case LogLevel::kFatal:
        return platform::SyslogSeverity::kCrit;
      case LogLevel::kError:
        return platform::SyslogSeverity::kErr;
      case LogLevel::kWarn:
        return platform::SyslogSeverity::kWarning;
      case LogLevel::kInfo:
      case LogLevel::kVerbose:
        return platform::SyslogSeverity::kInfo;
      case LogLevel::kDebug:
      case LogLevel::kSource:
        return platform::SyslogSeverity::kDebug;
    }
    return platform::SyslogSeverity::kInfo;
  }
};

// The line writer: destination, prefix options and the lock that keeps lines whole.
// Touched by every thread that logs.
class LineWriter final : public rz::Logger {
 public:
  LineWriter()
      : dest_(FdDestination(STDERR_FILENO)), clock_(&RealClock()), tz_(absl::LocalTimeZone()) {}

  // INFO is only what the destination is told; no level is checked here. Without a location, the
  // line has no file and line even at SOURCE.
  void Output(std::string message) override { Write(LogLevel::kInfo, message, nullptr); }

  void Write(LogLevel level, std::string_view message, const SourceLocation* loc) {
    const bool source = source_.load(std::memory_order_relaxed);
    std::string tail;
    if (source && loc != nullptr) {
      absl::string_view file = loc->file_name();
      if (size_t slash = file.rfind('/'); slash != absl::string_view::npos) {
        file.remove_prefix(slash + 1);
      }
      tail = absl::StrCat(file, ":", loc->line(), ": ");
    }
    // Taken before the clock is read, so lines reach the destination in the order of their time
    // stamps as long as the clock does not go back.
    absl::MutexLock lock(&mu_);
    std::string line;
    if (dest_->WantsDateTime()) {
      const absl::Time now = clock_->Now();
      const int64_t sec = absl::ToUnixSeconds(now);  // rounds down
      // Lines at 12:00:07.2 and 12:00:07.9 share one prefix; 12:00:08.0 builds a new one. The
      // empty check covers the first line and the one after SetClock, since second 0 is itself a
      // valid time.
      if (sec != prefix_sec_ || prefix_.empty()) {
        prefix_ = FormatLogTime(now, tz_);
        prefix_.push_back(' ');
        prefix_sec_ = sec;
      }
      line.reserve(prefix_.size() + tail.size() + message.size() + 1);
      line.append(prefix_);
    }
    line.append(tail);
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // Runs with mu_ held: a destination must not log through the facility from Write, because
    // absl::Mutex is not reentrant, and a slow write holds up the other logging threads.
    dest_->Write(level, line).IgnoreError();
  }

  // Waits for a line in progress, then destroys the old destination. `d` must not be null, as
  // Write uses dest_ without a check.
  void SetDestination(std::unique_ptr<Destination> d) {
    absl::MutexLock lock(&mu_);
    dest_ = std::move(d);
  }

  void SetClock(Clock* clock, absl::TimeZone tz) {
    absl::MutexLock lock(&mu_);
    clock_ = clock != nullptr ? clock : &RealClock();
    tz_ = tz;
    // Without this, further lines of the cached second would still show the old time zone.
    prefix_.clear();
  }

  void SetSource(bool on) { source_.store(on, std::memory_order_relaxed); }

 private:
  std::atomic<bool> source_{false};
  absl::Mutex mu_;
  std::unique_ptr<Destination> dest_ ABSL_GUARDED_BY(mu_);
  Clock* clock_ ABSL_GUARDED_BY(mu_);
  absl::TimeZone tz_ ABSL_GUARDED_BY(mu_);
  // The date and time prefix of second prefix_sec_, reused for every line of that second.
  std::string prefix_ ABSL_GUARDED_BY(mu_);
  int64_t prefix_sec_ ABSL_GUARDED_BY(mu_) = 0;
};

// The process id, cached: getpid is a system call. Forgotten in a forked child.
std::atomic<pid_t> cached_pid{0};

// Zero means not cached. Threads that race here store the same value, so no lock is needed.
pid_t Pid() {
  pid_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    cached_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Registers the fork handler once, as handlers add up. Emit and EmitFatal reach State() before
// Tagged calls Pid, so the handler is in place before a process id is cached.
struct Facility {
  Facility() {
    ::pthread_atfork(nullptr, nullptr, [] { cached_pid.store(0, std::memory_order_relaxed); });
  }

  std::atomic<int> level{static_cast<int>(LogLevel::kInfo)};
  absl::Mutex level_mu;
  LineWriter writer;
};

// Never destroyed: threads may log while the process exits.
Facility& State() {
  // Initialised on first use, in a thread-safe way, so code that logs during static initialisation
  // finds it ready.
  static Facility* f = new Facility;
  return *f;
}

// WARN with "disk low" in process 123 gives "[WARN] pid[123] disk low", or "[WARN] disk low"
// without the process id.
std::string Tagged(LogLevel level, std::string_view text, bool with_pid) {
  const absl::string_view message(text.data(), text.size());
  if (with_pid) {
    return absl::StrCat("[", LevelName(level), "] pid[", Pid(), "] ", message);
  }
  return absl::StrCat("[", LevelName(level), "] ", message);
}

}  // namespace

std::string LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDisabled:
      return "DISABLED";
    case LogLevel::kFatal:
      return "FATAL";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kVerbose:
      return "VERBOSE";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kSource:
      return "SOURCE";
  }
  return absl::StrCat(static_cast<int>(level));
}

void SetLevel(int level) {
  Facility& f = State();
  // Keeps the two stores together: otherwise calls with 7 and 3 at the same time could leave level
  // 3 with file and line switched on. Readers do not take this lock.
  absl::MutexLock lock(&f.level_mu);
  // 12 becomes 7, which stores 6 and turns the source location on; -3 becomes 0.
  level = std::clamp(level, 0, 7);
  const bool source = level == static_cast<int>(LogLevel::kSource);
  f.writer.SetSource(source);
  f.level.store(source ? static_cast<int>(LogLevel::kDebug) : level, std::memory_order_relaxed);
}

LogLevel GetLevel() { return static_cast<LogLevel>(State().level.load(std::memory_order_relaxed)); }

bool Enabled(LogLevel level) {
  // Higher numbers are more detailed: at 3 (WARN), levels 1 to 3 pass and 4 (INFO) does not. As 7
  // is never stored, asking for SOURCE gives false.
  return State().level.load(std::memory_order_relaxed) >= static_cast<int>(level);
}

absl::Status UseLogfile(const std::string& path, std::optional<logfile::Options> opts) {
  absl::StatusOr<std::unique_ptr<logfile::Writer>> w =
      logfile::Writer::New(path, opts.value_or(logfile::Options{}));
  if (!w.ok()) return w.status();
  SetDestination(std::make_unique<FileDest>(*std::move(w)));
  return absl::OkStatus();
}

absl::Status UseSyslog() {
  if (!platform::SyslogSupported()) return absl::UnimplementedError("syslog unsupported");
  // Comes before the switch, so no line reaches SyslogDest before the system log has been opened.
  platform::OpenSyslog();
  SetDestination(std::make_unique<SyslogDest>());
  return absl::OkStatus();
}

std::unique_ptr<Destination> FdDestination(int fd) { return std::make_unique<FdDest>(fd); }

void SetDestination(std::unique_ptr<Destination> destination) {
  State().writer.SetDestination(std::move(destination));
}

void SetClock(Clock* clock, absl::TimeZone tz) { State().writer.SetClock(clock, tz); }

rz::Logger& LineLogger() { return State().writer; }

namespace log_internal {

void Emit(LogLevel level, std::string_view message, const SourceLocation* loc) {
  // Read once, so the filter and the choice about the process id use the same level even if
  // SetLevel runs meanwhile.
  const int current = State().level.load(std::memory_order_relaxed);
  if (current < static_cast<int>(level)) return;
  State().writer.Write(level, Tagged(level, message, current >= static_cast<int>(LogLevel::kInfo)),
                       loc);
}

void EmitFatal(std::string_view message, const SourceLocation* loc) {
  if (!Enabled(LogLevel::kFatal)) return;
  State().writer.Write(LogLevel::kFatal, Tagged(LogLevel::kFatal, message, true), loc);
}

// Also called from the watchdog thread while others may be stuck or logging, so destructors and
// exit handlers must not run.
void Exit(int code) { std::_Exit(code); }

namespace {

std::atomic<int64_t> fatal_watchdog_ns{5'000'000'000};

// Ends the process with `code` after the watchdog delay, whatever the caller is doing.
void StartFatalWatchdog(int code) {
  // Read when the exit starts; a later SetFatalWatchdogDelay does not change a watchdog already
  // running.
  const absl::Duration delay = absl::Nanoseconds(fatal_watchdog_ns.load());
  try {
    // Captures by value and detaches, because the thread outlives this call and nobody joins it.
    std::thread([code, delay] {
      absl::SleepFor(delay);
      Exit(code);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: go on without the watchdog rather than fail on the way out.
  }
}

}  // namespace

void FatalExit(int code, absl::FunctionRef<std::string()> message, const SourceLocation* loc,
               FatalPid pid) {
  StartFatalWatchdog(code);
  if (pid == FatalPid::kAlways) {
    // message() runs even when FATAL is disabled, since the level is checked only afterwards.
    EmitFatal(message(), loc);
  } else {
    Emit(LogLevel::kFatal, message(), loc);
  }
  // Reached once the line is written or filtered out; if the watchdog gets there first, the code
  // is the same.
  Exit(code);
}

void SetFatalWatchdogDelay(absl::Duration delay) {
  fatal_watchdog_ns.store(absl::ToInt64Nanoseconds(delay));
}

void FormatDoesNotMatchTheArguments() {}

}  // namespace log_internal

// The text is just a line end, so the line holds only its prefix and tag, and Write adds no second
// line end.
void Debugln(SourceLocation loc) { log_internal::Emit(LogLevel::kDebug, "\n", &loc); }
void Warnln(SourceLocation loc) { log_internal::Emit(LogLevel::kWarn, "\n", &loc); }
void Println(SourceLocation loc) { log_internal::Emit(LogLevel::kInfo, "\n", &loc); }

// Unlike LineWriter::Output, this goes through Emit, so the line is filtered and tagged.
void Logger::Output(std::string message) { log_internal::Emit(LogLevel::kInfo, message, nullptr); }

void Logger::OutputAt(LogLevel level, std::string message) {
  log_internal::Emit(level, message, nullptr);
}

}  // namespace rz::log
