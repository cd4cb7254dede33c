// The slots as they stand in this build: the task states, the check-in, the events and the
// profiles come from their libraries; the delivery library (dispatcher, sender) is not part
// of it yet. Nothing here imitates them: each slot logs, once, what
// the agent does not do, and keeps the pipeline's queues and signals moving so that the
// rest of the agent runs and shuts down as it should.
#include "agent/lifecycle/slots.h"

#include <atomic>
#include <optional>
#include <thread>

#include "absl/strings/str_cat.h"
#include "checkin/checkin.h"
#include "checkin/events.h"
#include "checkin/prof/prof.h"
#include "log/log.h"

namespace rz::lifecycle {
namespace {

void WarnOnce(std::atomic<bool>& said, const std::string& text) {
  if (!said.exchange(true)) log::Warnln(text);
}

std::atomic<bool> said_delivery{false};

}  // namespace

std::shared_ptr<checkin::State> StartTaskState(const std::string& name, absl::Duration timeout) {
  return checkin::StartWithTimeout(name, timeout);
}

void CheckinStartup(const Identity& id) {
  checkin::Setup(id.name, id.version, id.build_version, id.client);
  checkin::Send(id.host_id);
  checkin::SendStartupEvent(*id.client, id.host_id, id.name, id.version);
}

void CheckinLoop(const Identity& id, chan::Queue<absl::Time>& ticks) {
  checkin::SendLoop(id.api_token, id.host_id, ticks);
}

void EventReporter(const Identity& id, chan::Queue<api_client::Event>& events,
                   chan::Queue<absl::Time>& ticks) {
  eventreporter::RegisterThrottle(eventreporter::kConnectivityEventType);
  eventreporter::RegisterDurable(eventreporter::kConnectivityEventType);
  eventreporter::SetDurableEventRetryInterval(absl::Seconds(30));
  eventreporter::ApiEventClient api(*id.client);
  eventreporter::ReportEvents(api, events, ticks, absl::Seconds(3600));
}

bool SendShutdownEvent(const Identity& id, const std::string& message) {
  checkin::SendShutdownEvent(*id.client, id.host_id, message);
  return true;
}

void StartProfiling(const Identity& id, const std::string& profiling) {
  // Not under the task runner: it runs for the life of the process and logs how it ended.
  std::thread([id, profiling] {
    chan::Signal never;
    prof::ProfileTask task(*id.client, id.host_id, id.name, profiling, polytick::RealClock());
    absl::Status st = task.Run(never);
    log::Println(st.message());
  }).detach();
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
