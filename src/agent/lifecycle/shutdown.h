// The end of the agent: the handler of the first termination signal, the cleanup it runs
// beside the shutdown event, and the 5.5-second limit over both.
//
//   chan::Queue<int> signals(1);
//   RETURN_IF_ERROR(DeliverTerminationSignals(signals));
//   Shutdown& s = *new Shutdown(parts, hooks);   // never destroyed: the process ends
//   s.HandleFirst(signals);                      // logs "... exiting on interrupt ..."
//   _Exit(0);
//
// The handler starts the shutdown event and the cleanup in parallel and returns once both
// have finished, or when the limit runs out on the injected clock, after logging how it
// ended: "<name> version <v> exiting on <signal> <event> <extra>", where event is
// "[event:sent]" or "[event:timeout]" and extra "[extra:clean]", "[extra:panic]",
// "[extra:timeout:<stage>]" or empty. Later signals wait in the queue or are dropped; they
// change nothing.
#ifndef RZ_AGENT_LIFECYCLE_SHUTDOWN_H_
#define RZ_AGENT_LIFECYCLE_SHUTDOWN_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/polytick/polytick.h"
#include "ingest/server.h"

namespace rz::lifecycle {

// How long the handler waits for the shutdown event and the cleanup.
inline constexpr absl::Duration kShutdownLimit = absl::Milliseconds(5500);
// The cleanup's pause before it closes the listeners.
inline constexpr absl::Duration kCleanupPause = absl::Milliseconds(300);

// The shutdown stage: what the cleanup waits for, read by the signal handler when its
// time runs out. Starts as "<nil>". Thread-safe.
class ShutdownStage {
 public:
  void Set(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    stage_ = std::move(s);
  }
  std::string Get() const {
    std::lock_guard<std::mutex> l(mu_);
    return stage_;
  }

 private:
  mutable std::mutex mu_;
  std::string stage_ = "<nil>";
};

// One listener as the cleanup sees it. Borrowed.
struct CleanupListener {
  ingest::Server* server;
  std::string stage;     // "asExited", "asGobExited" or "asUnixGobExited"
  chan::Signal* exited;  // fired by the listener's task when it has ended
};

// What the cleanup closes and waits for, all borrowed from the agent.
struct CleanupParts {
  std::vector<CleanupListener> listeners;  // in creation order
  ingest::BatchQueue* batches = nullptr;
  chan::Signal* close_dispatch = nullptr;
  chan::Signal* sender_exited = nullptr;
  polytick::Ticker* ticker = nullptr;
};

// The calls the shutdown makes into the rest of the agent and the platform.
struct ShutdownHooks {
  // Sends the shutdown event with `message` and returns whether the API accepted it.
  std::function<bool(const std::string& message)> send_event;
  // The cleanup's first step: lets two tasks compute at once where the machine has more
  // than one processor.
  std::function<void()> allow_second_processor;
};

// The signal handler and the cleanup. The agent makes one and never destroys it: the
// process ends while the tasks it started may still run. Tests destroy it, which stops
// what still waits on the clock or on a part and joins every task it started.
class Shutdown {
 public:
  Shutdown(CleanupParts parts, ShutdownHooks hooks, Clock& clock = RealClock());
  ~Shutdown();
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

  // Waits for the first signal of `signals` and handles it (OnSignal).
  void HandleFirst(chan::Queue<int>& signals);

  // The signal handler without the end of the process: starts the limit's timer, the
  // shutdown event ("<name> <version> stopped: signal received (<signal name>)") and the
  // cleanup, waits for both or for the timer, and logs the final line at INFO. Call once.
  void OnSignal(int sig);

  // The cleanup operation, in its order; the stage names what it waits for. Throws what a
  // part throws. Returns early (false) only when the Shutdown is being destroyed.
  bool Cleanup();

  const ShutdownStage& stage() const { return stage_; }
  // Fires once the shutdown event has been sent or has failed.
  const chan::Signal& event_finished() const { return sent_; }
  // Fires once the cleanup has ended, cleanly or not.
  const chan::Signal& cleanup_finished() const { return done_; }

 private:
  // Runs `body` on a task owned by this object.
  void Start(std::function<void()> body);
  // Waits for `s`, or returns false once the Shutdown is being destroyed.
  bool Await(chan::Signal& s);

  const CleanupParts parts_;
  const ShutdownHooks hooks_;
  Clock& clock_;
  ShutdownStage stage_;
  chan::Signal stop_;  // fired by the destructor
  // Shared by the handler and the tasks it starts.
  chan::Signal timer_;  // the limit has passed
  chan::Signal sent_;   // the shutdown event has been sent or has failed
  std::atomic<bool> event_accepted_{false};
  chan::Signal done_;  // the cleanup has ended
  std::atomic<bool> cleanup_failed_{false};
  std::mutex mu_;
  std::vector<std::thread> tasks_ ABSL_GUARDED_BY(mu_);
};

// From now on SIGINT and SIGTERM are put on `signals` instead of ending the process; a
// signal that finds the queue full is dropped. Once per process.
absl::Status DeliverTerminationSignals(chan::Queue<int>& signals);

}  // namespace rz::lifecycle

#endif  // RZ_AGENT_LIFECYCLE_SHUTDOWN_H_
