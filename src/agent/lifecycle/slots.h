// The tasks and calls of the lifecycle that come from the reporting (check-in, events,
// profiles) and delivery (dispatcher, sender, S3 archive) libraries: what the lifecycle
// hands each of them, in one place.
#ifndef RZ_AGENT_LIFECYCLE_SLOTS_H_
#define RZ_AGENT_LIFECYCLE_SLOTS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/functional/function_ref.h"
#include "absl/time/time.h"
#include "agent/accumulate/accumulate.h"
#include "agent/s3dump/s3dump.h"
#include "api/client.h"
#include "api/endpoints.h"
#include "checkin/state.h"
#include "core/chan.h"
#include "core/polytick/polytick.h"
#include "core/robustly/robustly.h"

namespace rz::lifecycle {

// What every slot needs to know about the agent.
struct Identity {
  std::string name;           // "ro-zavizuvoda"
  std::string version;        // "1.9.178"
  std::string build_version;  // "# Built ..."
  uint64_t host_id = 0;
  std::string api_token;
  std::shared_ptr<api::Client> client;
  int max_query_metrics = -1;  // option max-query-metrics
  s3dump::Settings dump;       // the S3 archive's options
};

// A task's health state registered in the task table under `name`; a zero `timeout`
// means none.
std::shared_ptr<checkin::State> StartTaskState(const std::string& name, absl::Duration timeout);

// Runs `body` under the task runner until it returns normally. Every run of the body
// first registers the task's health state `name` (StartTaskState) and marks it exited on
// every way out of it, so that a run that fails leaves "Error" and then "Exited" in the
// task table and the run after it registers afresh ("Started").
void RunRegistered(const std::string& name, absl::Duration timeout,
                   const robustly::RunOptions& run_options,
                   absl::FunctionRef<void(checkin::State&)> body);

// Check-in set-up, the first check-in and the startup event (run on the main task).
void CheckinStartup(const Identity& id);

// The check-in loop body: one check-in per minute from the subscription's ticks.
void CheckinLoop(const Identity& id, chan::Queue<absl::Time>& ticks);

// The event reporter body: registers the connectivity event as throttled and durable and
// reports the events of `events` until `ticks` closes.
void EventReporter(const Identity& id, chan::Queue<api::Event>& events,
                   chan::Queue<absl::Time>& ticks);

// Sends the shutdown event with `message`; returns once it was sent or failed, with whether
// the API accepted it.
bool SendShutdownEvent(const Identity& id, const std::string& message);

// Starts the profile task for the `profiling` option (not under the task runner).
void StartProfiling(const Identity& id, const std::string& profiling);

// The queues and signals the dispatcher and sender share with the rest of the pipeline.
struct DeliveryQueues {
  agent::SnapshotQueue& snapshots;
  agent::DispatchTickQueue& dispatch_ticks;
  chan::Signal& close_dispatch;
  chan::Queue<api::Event>& events;
  int64_t retries_capacity;  // aggregatorBacklog capacity + 2
};

// The dispatcher body (ends after closeDispatch at its next tick or when the tick queue
// closes).
void Dispatcher(const Identity& id, DeliveryQueues& q, checkin::State& state);

// The sender body (ends when the dispatch queue closes).
void Sender(const Identity& id, DeliveryQueues& q, checkin::State& state);

// Called once by the lifecycle after the queues exist and before the tasks start.
void PrepareDelivery(const Identity& id, DeliveryQueues& q);

// Starts writing the status record in `run_dir` once a second (agent/status): the task
// table, the observation and drop counters, the backlog and the last post and archive.
// Called once, after PrepareDelivery, when the tasks run.
void StartStatus(const Identity& id, const std::string& run_dir);

// Stops the status record and removes it; for a clean exit. Does nothing before StartStatus.
void StopStatus();

}  // namespace rz::lifecycle

#endif  // RZ_AGENT_LIFECYCLE_SLOTS_H_
