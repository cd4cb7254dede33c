// The slots as they stand in this build: the task states come from the check-in library;
// the check-in itself, the event, profile and delivery libraries are not part of it yet. Nothing here imitates them: each slot logs, once, what
// the agent does not do, and keeps the pipeline's queues and signals moving so that the
// rest of the agent runs and shuts down as it should.
#include "agent/lifecycle/slots.h"

#include <atomic>
#include <optional>

#include "absl/strings/str_cat.h"
#include "log/log.h"

namespace rz::lifecycle {
namespace {

void WarnOnce(std::atomic<bool>& said, const std::string& text) {
  if (!said.exchange(true)) log::Warnln(text);
}

std::atomic<bool> said_events{false};
std::atomic<bool> said_delivery{false};

}  // namespace

std::shared_ptr<checkin::State> StartTaskState(const std::string& name, absl::Duration timeout) {
  return checkin::StartWithTimeout(name, timeout);
}

void CheckinStartup(const Identity&) {
  log::Warnln("check-in is not part of this build: no check-in and no startup event sent");
}

void CheckinLoop(const Identity&, chan::Queue<absl::Time>& ticks) {
  // Holds the subscription until the ticker stops, as the check-in loop does.
  while (ticks.Receive()) {
  }
}

void EventReporter(const Identity&, chan::Queue<api_client::Event>& events,
                   chan::Queue<absl::Time>& ticks) {
  for (;;) {
    std::optional<api_client::Event> event;
    std::optional<absl::Time> tick;
    const int ready = chan::Select().Receive(events, &event).Receive(ticks, &tick).Wait();
    if (ready == 1 && !tick) return;
    if (ready == 0 && event) {
      WarnOnce(said_events, "the event reporter is not part of this build: events are not sent");
      log::Warnln("event not sent:", event->type, event->message);
    }
  }
}

bool SendShutdownEvent(const Identity&, const std::string& message) {
  log::Warnln("the event reporter is not part of this build: shutdown event not sent:", message);
  return false;
}

void StartProfiling(const Identity&, const std::string& profiling) {
  log::Warnln("profile upload is not part of this build: profiling", profiling, "not started");
}

void PrepareDelivery(const Identity&, DeliveryQueues&) {
  WarnOnce(said_delivery,
           "the dispatcher and the sender are not part of this build: snapshots are not sent");
}

void Dispatcher(const Identity&, DeliveryQueues& q, checkin::State& state) {
  bool closing = false;
  bool snapshots_open = true;
  for (;;) {
    std::optional<telemetry::ObservationMatrix> snapshot;
    std::optional<ts::Ts> tick;
    chan::Select sel;
    int snapshot_case = -1, tick_case, close_case = -1, n = 0;
    if (snapshots_open) {
      sel.Receive(q.snapshots, &snapshot);
      snapshot_case = n++;
    }
    sel.Receive(q.dispatch_ticks, &tick);
    tick_case = n++;
    if (!closing) {
      sel.On(q.close_dispatch);
      close_case = n++;
    }
    const int ready = sel.Wait();
    if (ready == snapshot_case) {
      if (!snapshot) {
        snapshots_open = false;
        continue;
      }
      log::Printf("snapshot of %d series not sent: no sender in this build", snapshot->size());
      state.Ok();
    } else if (ready == tick_case) {
      // After closeDispatch the dispatcher ends at its next tick or when ticks end.
      if (!tick || closing) return;
    } else if (ready == close_case) {
      closing = true;
    }
  }
}

void Sender(const Identity&, DeliveryQueues& q, checkin::State&) {
  // Without a dispatch queue the sender has nothing to wait for but the end of dispatch.
  q.close_dispatch.Wait();
}

}  // namespace rz::lifecycle
