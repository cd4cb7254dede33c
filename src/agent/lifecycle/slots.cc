// The lifecycle's calls into the reporting and delivery libraries.
#include "agent/lifecycle/slots.h"

#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "absl/strings/str_cat.h"
#include "agent/delivery/archive.h"
#include "agent/delivery/dispatcher.h"
#include "agent/delivery/sender.h"
#include "agent/status/writer.h"
#include "agent/workunit/workunit.h"
#include "checkin/checkin.h"
#include "checkin/events.h"
#include "checkin/prof/prof.h"
#include "core/clock.h"
#include "core/panic.h"
#include "core/uptime/uptime.h"
#include "ingest/server.h"
#include "log/log.h"

namespace rz::lifecycle {

std::shared_ptr<checkin::State> StartTaskState(const std::string& name, absl::Duration timeout) {
  return checkin::StartWithTimeout(name, timeout);
}

// `body` is held by reference only. That is enough because robustly::Run does not return before
// the last run has ended.
void RunRegistered(const std::string& name, absl::Duration timeout,
                   const robustly::RunOptions& run_options,
                   absl::FunctionRef<void(checkin::State&)> body) {
  robustly::Run(
      [&] {
        // Registering inside the lambda gives each run its own state. `exit_guard` is declared
        // after `state`, so it is destroyed first, while the shared pointer still holds the object
        // the guard marks.
        std::shared_ptr<checkin::State> state = StartTaskState(name, timeout);
        checkin::ExitGuard exit_guard(*state);
        body(*state);
      },
      run_options);
}

void CheckinStartup(const Identity& id) {
  // Setup comes first: it receives the client and the build line, while Send is passed nothing but
  // the host id.
  checkin::Setup(id.name, id.version, id.build_version, id.client);
  checkin::Send(id.host_id);
  checkin::SendStartupEvent(*id.client, id.host_id, id.name, id.version);
}

void CheckinLoop(const Identity& id, chan::Queue<absl::Time>& ticks) {
  checkin::SendLoop(id.api_token, id.host_id, ticks);
}

void EventReporter(const Identity& id, chan::Queue<api::Event>& events,
                   chan::Queue<absl::Time>& ticks) {
  // The registrations and the retry interval must be in place before ReportEvents, which keeps
  // this task until `ticks` closes. `api` can live on the stack for the same reason.
  checkin::RegisterThrottle(checkin::kConnectivityEventType);
  checkin::RegisterDurable(checkin::kConnectivityEventType);
  checkin::SetDurableEventRetryInterval(absl::Seconds(30));
  checkin::ApiEventClient api(*id.client);
  checkin::ReportEvents(api, events, ticks, absl::Seconds(3600));
}

bool SendShutdownEvent(const Identity& id, const std::string& message) {
  return checkin::SendShutdownEvent(*id.client, id.host_id, message);
}

void StartProfiling(const Identity& id, const std::string& profiling) {
  // Not under the task runner: it runs for the life of the process and logs how it ended.
  std::thread([id, profiling] {
    // Nothing closes this signal, so it cannot be what ends Run.
    chan::Signal never;
    prof::ProfileTask task(*id.client, id.host_id, id.name, profiling, polytick::RealClock());
    absl::Status st = task.Run(never);
    log::Println(st.message());
  }).detach();
}

namespace {

// The delivery tasks and the queues between them, made once by PrepareDelivery; they live
// until the process ends.
struct Delivery {
  // The capacity must not be negative, as the cast would turn it into a huge size. A backlog
  // capacity of 12 gives 12 + 2 = 14 places.
  explicit Delivery(int64_t retries_capacity) : retries(static_cast<size_t>(retries_capacity)) {}
  // Units go from the dispatcher to the sender through `dispatch` and come back through `retries`.
  chan::Queue<workunit::PendingUnit> dispatch{2};
  chan::Queue<workunit::PendingUnit> retries;
  std::unique_ptr<delivery::ArchiveRunner> archive;
  std::unique_ptr<delivery::Dispatcher> dispatcher;
  std::unique_ptr<delivery::Sender> sender;
  // Unix second of the last unit archived to S3; 0 for none.
  std::atomic<int64_t> last_archive{0};
};
// Null until PrepareDelivery. Dispatcher and Sender dereference it without a check, so
// PrepareDelivery has to finish before either task starts.
Delivery* delivery_tasks = nullptr;

status::Writer* status_writer = nullptr;

// The wall-clock time of an uptime reading: the uptime counter runs in whole seconds from
// the start of the process, so this is good to the second.
absl::Time TimeOfUptime(uint32_t reading) {
  // With the counter at 1000, a reading of 940 gives the time 60 seconds ago, and a reading of 0
  // gives the start of the process. The reading must not be later than the counter's present
  // value.
  return RealClock().Now() - absl::Seconds(uptime::GetUptimeSeconds() - reading);
}

}  // namespace

void PrepareDelivery(const Identity& id, DeliveryQueues& q) {
  if (delivery_tasks != nullptr) Panic("delivery prepared twice");
  delivery_tasks = new Delivery(q.retries_capacity);
  Delivery& d = *delivery_tasks;
  // The runner is made before the dispatcher and the sender because both are given a reference to
  // it. Its callback owns a copy of the dump settings, and records a time only when the dump
  // returns true.
  d.archive = std::make_unique<delivery::ArchiveRunner>(
      [settings = id.dump, &d](const delivery::UnitSeries& series, std::string label) {
        if (s3dump::timedDumpToS3(settings, series, label)) {
          d.last_archive.store(absl::ToUnixSeconds(RealClock().Now()), std::memory_order_relaxed);
        }
      });
  d.dispatcher = std::make_unique<delivery::Dispatcher>(
      delivery::DispatcherQueues{q.dispatch_ticks, q.snapshots, d.dispatch, d.retries,
                                 q.close_dispatch},
      workunit::Backlog(), *id.client, *d.archive,
      delivery::DispatcherOptions{.max_query_metrics = id.max_query_metrics,
                                  .own_host_id = id.host_id});
  // Takes the same two queues as the dispatcher, from the other end. The uptime lambda counts in
  // the unit that StartStatus expects of last_success().
  d.sender = std::make_unique<delivery::Sender>(
      delivery::SenderQueues{d.dispatch, d.retries, q.events}, *id.client, *d.archive,
      polytick::RealClock(), [] { return uptime::GetUptimeSeconds(); }, id.host_id);
}

void Dispatcher(const Identity&, DeliveryQueues&, checkin::State& state) {
  delivery_tasks->dispatcher->Run(state);
}

void Sender(const Identity&, DeliveryQueues&, checkin::State& state) {
  // If Run fails instead of returning, the close below is skipped, so a further run of this body
  // still finds `retries` open.
  delivery_tasks->sender->Run(state);
  // Nothing comes back once the sender has ended.
  delivery_tasks->retries.Close();
}

void StartStatus(const Identity& id, const std::string& run_dir) {
  if (status_writer != nullptr || delivery_tasks == nullptr) Panic("status started twice or early");
  // `d` names a heap object that is not freed, so the lambdas below may capture it by reference
  // and still be called after this function returns.
  Delivery& d = *delivery_tasks;
  status::Sources sources{
      .observations = [] { return agent::ObservationsReceived(); },
      .kernel_drops = [] { return ingest::DroppedDatagrams(); },
      .backlog_units = [&d] { return static_cast<int64_t>(d.dispatcher->PendingUnits()); },
      .backlog_limit = [] { return workunit::Backlog().Len(); },
      .last_post =
          [&d] {
            // Read once, so that the test for 0 (no post yet) and the conversion see the same
            // value even if the sender posts in between.
            const uint32_t mark = d.sender->last_success();
            return mark == 0 ? absl::InfinitePast() : TimeOfUptime(mark);
          },
      .last_archive =
          [&d] {
            const int64_t t = d.last_archive.load(std::memory_order_relaxed);
            return t == 0 ? absl::InfinitePast() : absl::FromUnixSeconds(t);
          },
  };
  // Lives until the process ends, like the tasks whose counters it reads.
  status_writer =
      new status::Writer(run_dir,
                         status::Identity{id.name, id.host_id, static_cast<int64_t>(::getpid()),
                                          id.version, TimeOfUptime(0)},
                         std::move(sources), RealClock());
  status_writer->Start();
}

void StopStatus() {
  // The pointer stays set after Stop, so a later StartStatus panics instead of starting a second
  // writer.
  if (status_writer != nullptr) status_writer->Stop();
}

}  // namespace rz::lifecycle
