#include "checkin/state.h"

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "checkin/internal/lock.h"
#include "core/chan.h"
#include "core/panic.h"
#include "core/telemetry/ts.h"
#include "log/log.h"

namespace rz::checkin {

namespace internal {

absl::Mutex& CheckinLock() {
  static absl::Mutex* mu = new absl::Mutex;
  return *mu;
}

namespace {

// The task table: task name -> last entry. Guarded by CheckinLock().
absl::flat_hash_map<std::string, AgentTaskStatus>& Table() {
  static auto* table = new absl::flat_hash_map<std::string, AgentTaskStatus>;
  return *table;
}

}  // namespace

std::vector<AgentTaskStatus> TaskTableLocked() {
  std::vector<AgentTaskStatus> out;
  out.reserve(Table().size());
  for (const auto& [name, entry] : Table()) out.push_back(entry);
  return out;
}

}  // namespace internal

void WriteJson(json::Writer& w, const AgentTaskStatus& t) {
  w.BeginObject();
  w.Key("name");
  w.String(t.name);
  w.Key("status");
  w.String(t.status);
  w.Key("event");
  w.String(t.event);
  w.Key("ts");
  w.Uint(t.ts);
  w.EndObject();
}

std::string Update(std::string_view name, std::string_view status, std::string_view event,
                   polytick::Clock& clock) {
  const uint32_t now = ts::FromTime(clock.Now()).seconds();
  absl::MutexLock l(&internal::CheckinLock());
  auto& table = internal::Table();
  std::string key(name);
  std::string effective(status);
  if (status == kExited) {
    auto it = table.find(key);
    std::string_view previous = it == table.end() ? std::string_view() : it->second.status;
    if (previous.empty() || previous == kOk || previous == kStarted || previous == kExitedOk) {
      effective = kExitedOk;
    } else if (previous == kWarn || previous == kExitedWarn) {
      effective = kExitedWarn;
    }
  }
  table[key] = AgentTaskStatus{key, effective, std::string(event), now};
  return effective;
}

std::vector<AgentTaskStatus> TaskTable() {
  absl::MutexLock l(&internal::CheckinLock());
  return internal::TaskTableLocked();
}

namespace {

// One task's state. Its operations run on the task's thread (any thread may call them);
// the watcher thread (only for a positive time-out) shares mux_ with them and sleeps with
// mux_ released.
class checkinState final : public State {
 public:
  checkinState(std::string name, polytick::Clock& clock) : name_(std::move(name)), clock_(clock) {}

  // Stops the watcher (it wakes at once) and waits for it.
  ~checkinState() override {
    stop_.Fire();
    if (watcher_.joinable()) watcher_.join();
  }

  // Records "Started" and, for a positive time-out, starts the watcher. Called once, before
  // the state is handed out.
  void Start(absl::Duration timeout) {
    absl::MutexLock l(&mux_);
    effective_ = Update(name_, kStarted, "", clock_);
    if (timeout > absl::ZeroDuration()) {
      watched_ = true;
      last_ts_ = clock_.Now();
      watcher_ = std::thread([this, timeout] { manage(timeout); });
    }
  }

  void CondOk(bool ok) override { setState(ok ? kOk : kError, ""); }
  void Error(std::string_view event) override { setState(kError, event); }
  void Exit() override {
    if (std::uncaught_exceptions() > 0) {
      // Called from a destructor while a failure unwinds the task: record the failure, and
      // never throw from here, which would end the process.
      absl::MutexLock l(&mux_);
      if (exited_) return;
      setStateLocked(kError, "");
      setStateLocked(kExited, "");
      return;
    }
    setState(kExited, "");
  }
  // The effective status last recorded through this state or by its watcher.
  std::string Get() override {
    absl::MutexLock l(&mux_);
    return effective_;
  }
  std::string Name() override { return name_; }
  void Ok() override { setState(kOk, ""); }
  void Subscribe(std::function<void(const std::string&)> cb) override {
    absl::MutexLock l(&mux_);
    cb_ = std::move(cb);
  }
  // A task that could not finish a piece of work: recorded as a warning with `event`.
  void Unfinished(std::string_view event) override { setState(kWarn, event); }
  void Warn(std::string_view event) override { setState(kWarn, event); }

 private:
  void setState(std::string_view status, std::string_view event) {
    absl::MutexLock l(&mux_);
    setStateLocked(status, event);
  }

  void setStateLocked(std::string_view status, std::string_view event)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mux_) {
    if (exited_) {
      Panic("checkin " + std::string(status) + " for exited " + name_);
    }
    effective_ = Update(name_, status, event, clock_);
    if (watched_) last_ts_ = clock_.Now();
    if (status == kExited) {
      exited_ = true;
      stop_.Fire();  // the watcher has nothing left to watch
    }
    if (cb_) cb_(effective_);
  }

  // The watcher: wakes when the task would time out and marks it "Timeout" once per
  // silence, warning at most once a minute.
  void manage(absl::Duration timeout) {
    absl::Time last_warning = absl::InfinitePast();
    bool was_timed_out = false;
    absl::Duration sleep = timeout;
    mux_.Lock();
    while (!exited_) {
      mux_.Unlock();
      const bool slept = clock_.Sleep(sleep, stop_);
      mux_.Lock();
      if (exited_ || !slept) break;
      const absl::Time now = clock_.Now();
      const absl::Duration elapsed = now - last_ts_;
      const bool timed_out = elapsed >= timeout;
      if (timed_out) {
        if (!was_timed_out) {
          effective_ = Update(name_, kTimeout, "", clock_);
          if (cb_) cb_(effective_);
        }
        if (now - last_warning >= absl::Minutes(1)) {
          log::Warnln("checkin timeout for", name_);
          last_warning = now;
        }
        sleep = timeout;
      } else {
        sleep = timeout - elapsed;
      }
      was_timed_out = timed_out;
    }
    mux_.Unlock();
  }

  const std::string name_;
  polytick::Clock& clock_;
  absl::Mutex mux_;
  // Whether the task has a time-out; only then is last_ts_ kept (else it stays zero).
  bool watched_ ABSL_GUARDED_BY(mux_) = false;
  // Time of the last status change, for the watcher.
  absl::Time last_ts_ ABSL_GUARDED_BY(mux_) = absl::UnixEpoch();
  std::function<void(const std::string&)> cb_ ABSL_GUARDED_BY(mux_);
  bool exited_ ABSL_GUARDED_BY(mux_) = false;
  std::string effective_ ABSL_GUARDED_BY(mux_);
  chan::Signal stop_;    // fired on Exit and on destruction: wakes the watcher
  std::thread watcher_;  // joined by the destructor
};

}  // namespace

std::shared_ptr<State> StartWithTimeout(std::string name, absl::Duration timeout,
                                        polytick::Clock& clock) {
  log::Debugln("checkin start for", name);
  auto st = std::make_shared<checkinState>(std::move(name), clock);
  st->Start(timeout);
  return st;
}

}  // namespace rz::checkin
