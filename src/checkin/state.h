// Task health states: every long-running task registers under a name and reports through a
// State; a watcher marks a silent task "Timeout"; the process-wide task table keeps the last
// status of every task for the check-in.
//
//   std::shared_ptr<checkin::State> st = checkin::StartWithTimeout("sender", absl::Seconds(180));
//   checkin::ExitGuard exit_guard(*st);   // Exit on every way out of the task's body
//   st->Ok();  st->Warn("slow");  st->Error(event_id);  st->CondOk(flag);
//
// Status words: "Started", "OK", "Warn", "Error", "Timeout", "Exited", "ExitedOK",
// "ExitedWarn".
//
// Thread safety: every operation may be called from any thread. Lock order: a state's own
// mutex, then the check-in lock that guards the task table.
#ifndef RZ_CHECKIN_STATE_H_
#define RZ_CHECKIN_STATE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "core/json/json.h"
#include "core/polytick/polytick.h"

namespace rz::checkin {

// The interface a task holds to report its health.
class State {
 public:
  virtual ~State() = default;

  // "OK" when `ok` is true, else "Error" with an empty event text.
  virtual void CondOk(bool ok) = 0;
  // "Error" with `event`: an error text or the identifier of a related event.
  virtual void Error(std::string_view event) = 0;
  // Records that the task has ended. Called on every way out of the task's body; when the
  // task is unwinding from an unexpected failure, "Error" is recorded first. A report after
  // Exit is a programming error that stops the calling task.
  virtual void Exit() = 0;
  virtual std::string Get() = 0;
  virtual std::string Name() = 0;
  virtual void Ok() = 0;
  // Installs a callback that receives the effective status after each change (called with
  // the state's mutex held).
  virtual void Subscribe(std::function<void(const std::string&)> cb) = 0;
  virtual void Unfinished(std::string_view event) = 0;
  virtual void Warn(std::string_view event) = 0;
};

// Calls Exit on the state when it goes out of scope, also while an unexpected failure
// unwinds the task (Exit then records "Error" before "Exited"). The state must outlive it.
class ExitGuard {
 public:
  explicit ExitGuard(State& state) : state_(state) {}
  // May throw: Exit on a state that has already exited is a programming error (see Exit).
  ~ExitGuard() noexcept(false) { state_.Exit(); }
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  State& state_;
};

// The status words.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOk = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOk = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// One task's entry in the task table and in the check-in body:
// {"name":..,"status":..,"event":..,"ts":..}.
struct AgentTaskStatus {
  std::string name;
  std::string status;
  std::string event;
  uint32_t ts = 0;

  friend bool operator==(const AgentTaskStatus&, const AgentTaskStatus&) = default;
};
void WriteJson(json::Writer& w, const AgentTaskStatus& t);

// Records one status change of the task `name` in the task table, stamped with the Unix
// second of `clock`, and returns the effective status: `status`, except that "Exited" is
// mapped by the previous status of the name (none, "OK", "Started", "ExitedOK" give
// "ExitedOK"; "Warn", "ExitedWarn" give "ExitedWarn"; any other gives "Exited").
// Takes the check-in lock.
std::string Update(std::string_view name, std::string_view status, std::string_view event,
                   polytick::Clock& clock = polytick::RealClock());

// A copy of every entry of the task table, in no particular order. Takes the check-in lock.
std::vector<AgentTaskStatus> TaskTable();

// Registers the task `name`: logs "checkin start for <name>" at DEBUG, records "Started"
// and returns its state. With a positive `timeout` a watcher thread marks the task
// "Timeout" once it has made no report for `timeout` (logging "checkin timeout for <name>"
// at WARN at most once a minute while the silence lasts); the watcher sleeps on `clock`
// and ends when the task exits or the state is destroyed. `clock` must outlive the state.
std::shared_ptr<State> StartWithTimeout(std::string name, absl::Duration timeout,
                                        polytick::Clock& clock = polytick::RealClock());

}  // namespace rz::checkin

#endif  // RZ_CHECKIN_STATE_H_
