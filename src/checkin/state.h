// Task health states: every long-running task registers under a name and reports through a
// State; a watcher marks a silent task "Timeout"; the process-wide task table keeps the last
// status of every task for the check-in.
//
//   std::shared_ptr<checkin::State> st = checkin::StartWithTimeout("sender", absl::Seconds(180));
//   st->Ok();  st->Warn("slow");  st->Error(event_id);  st->CondOk(flag);
//   st->Exit();   // on every way out of the task's body
//
// Status words: "Started", "OK", "Warn", "Error", "Timeout", "Exited", "ExitedOK",
// "ExitedWarn".
//
// Thread safety: every operation may be called from any thread. Lock order: a state's own
// mutex, then the check-in lock that guards the task table.
#ifndef RZ_CHECKIN_STATE_H_
#define RZ_CHECKIN_STATE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace rz::checkin

#endif  // RZ_CHECKIN_STATE_H_
