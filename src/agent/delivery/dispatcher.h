// The dispatcher: the task between accumulation and delivery. It turns snapshots into
// work units kept in its pending list (the backlog), hands them to the sender once a minute
// without ever waiting for it, takes failed units back at the front, and archives what a
// full backlog pushes out.
//
// The units that a tick could not hand over because the dispatch queue was full follow as
// soon as the sender takes a unit from the queue, without waiting for the next tick: the
// task waits for room in the queue beside its other inputs (it never blocks on the
// sender), and only while such units wait. A unit that comes back for a retry stops them
// until the next tick.
//
//   delivery::Dispatcher d(queues, workunit::Backlog(), *client, archive, options);
//   robustly::Run([&] {
//     auto state = checkin::StartWithTimeout("dispatcher", absl::Seconds(180));
//     ... d.Run(*state); state->Exit() on every way out ...
//   });
//
// Threading: Run, queuePending and pushToFront belong to the dispatcher task; the pending
// list is its alone. The queues, the backlog record, the series tally and
// maxMetricsPerPayload are shared and thread-safe.
//
// Failures: the pending list, the rest of a snapshot being queued and the closing state
// live in the object, and a unit leaves the list only once the dispatch queue has taken
// it, so a Run started again by the task runner after an unexpected failure goes on where
// the failed one stopped. The dispatch queue stays open across such a failure (the sender
// keeps running); it is closed only when the dispatcher ends for good.
#ifndef RZ_AGENT_DELIVERY_DISPATCHER_H_
#define RZ_AGENT_DELIVERY_DISPATCHER_H_

#include <atomic>
#include <cstdint>
#include <deque>

#include "agent/delivery/archive.h"
#include "agent/workunit/workunit.h"
#include "api/client.h"
#include "checkin/state.h"
#include "core/chan.h"
#include "core/telemetry/telemetry.h"
#include "core/telemetry/ts.h"
#include "series/series.h"

namespace rz::delivery {

// The queues around the dispatcher; all are owned by the lifecycle and outlive the task.
struct DispatcherQueues {
  // One tick per minute at the host's second (capacity 1); closed by the lifecycle after
  // the accumulation loop has ended.
  chan::Queue<ts::Ts>& ticks;
  // Snapshots of the accumulation loop (capacity 1024).
  chan::Queue<telemetry::ObservationMatrix>& snapshots;
  // To the sender (capacity 2). The dispatcher closes it on every way out of Run.
  chan::Queue<workunit::PendingUnit>& dispatch;
  // Units the sender will retry (capacity: backlog capacity + 2).
  chan::Queue<workunit::PendingUnit>& retries;
  // Fired at shutdown: flush the pending list to the sender and close the dispatch queue.
  chan::Signal& close_dispatch;
};

struct DispatcherOptions {
  // Option max-query-metrics: above 0, only the top query metrics of a snapshot are sent.
  int max_query_metrics = 0;
  // Option host-id: the agent's own host, which the series tally always keeps.
  uint64_t own_host_id = 0;
};

class Dispatcher {
 public:
  // `backlog` bounds the pending list; `client` supplies the packer (its compression
  // level); `archive` takes the units a full backlog pushes out. All are borrowed and must
  // outlive the dispatcher.
  Dispatcher(DispatcherQueues queues, const workunit::aggregatorBacklog& backlog,
             const api::Client& client, ArchiveRunner& archive, DispatcherOptions options);
  // The same with the packer and unpacker given (tests inject failures through them).
  Dispatcher(DispatcherQueues queues, const workunit::aggregatorBacklog& backlog,
             workunit::Packer packer, workunit::Unpacker unpacker, ArchiveRunner& archive,
             DispatcherOptions options);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The task body. Serves ticks, snapshots, returning units and closeDispatch until a tick
  // comes after closeDispatch or the tick queue is closed; reports CondOk to `state` once
  // per tick. Does not call state.Exit(): the caller registered the state and ends it.
  //
  // When Run returns, the dispatch queue is closed (at closeDispatch it already was), so the
  // sender ends. An unexpected failure leaves it open for the Run that the task runner
  // starts again; when the runner gives up, the process ends.
  void Run(checkin::State& state);

  // Stores one payload: merged into the last raw unit while the series fit in
  // maxMetricsPerPayload, else in a new unit (the last one packed first, as it can take no
  // more). With the backlog full, the oldest unit is archived as "queuePending".
  void queuePending(series::Payload payload);

  // Puts a returning unit back at the front, or archives it as "pushToFront" when the
  // backlog is full. (Units from the retries queue go through the same steps, but those
  // that come back after one tick keep their order: the second behind the first, and so on,
  // all before the units that stayed pending.)
  void pushToFront(workunit::PendingUnit unit);

  // The pending list, oldest first (for tests and the lifecycle's reports; dispatcher task
  // only).
  const std::deque<workunit::PendingUnit>& pending() const { return pending_; }

  // The length of the pending list as of the last input the task handled. Safe from any
  // thread (the status record reads it).
  size_t PendingUnits() const { return pending_units_.load(std::memory_order_relaxed); }

  // Of those, the units at the front that go to the sender as soon as the dispatch queue has
  // room (the ones the last tick could not hand over). Safe from any thread; a unit handed
  // over is in the dispatch queue before this count drops.
  size_t UnitsWaitingForRoom() const { return waiting_units_.load(); }

 private:
  // One tick; returns false when the loop must end.
  bool OnTick(bool closed, checkin::State& state);
  void OnCloseDispatch();
  void OnRetry(std::optional<workunit::PendingUnit> unit);
  void OnSnapshot(std::optional<telemetry::ObservationMatrix> matrix);
  void Loop(checkin::State& state);
  // Queues the payloads of unqueued_, in order.
  void QueueUnqueued();
  // Hands the waiting units to the sender while the dispatch queue takes them, without
  // waiting.
  void HandOverWaiting();
  // The front unit went to the dispatch queue outside a tick.
  void HandedOverWaiting();
  // pushToFront at position `at` (clamped to the list); false when the unit was archived.
  bool PutBack(workunit::PendingUnit unit, size_t at);

  DispatcherQueues q_;
  const workunit::aggregatorBacklog& backlog_;
  workunit::Packer packer_;
  workunit::Unpacker unpacker_;
  ArchiveRunner& archive_;
  const DispatcherOptions options_;

  std::deque<workunit::PendingUnit> pending_;
  // Payloads of the snapshot being handled that are not queued yet.
  std::deque<series::Payload> unqueued_;
  bool closing_ = false;
  int empty_ticks_ = 0;
  // Units put back at the front since the last tick began.
  size_t returned_since_tick_ = 0;
  // The first `waiting_` units of the pending list go to the sender as soon as the dispatch
  // queue has room: what the last tick could not hand over.
  size_t waiting_ = 0;
  std::atomic<size_t> pending_units_{0};
  std::atomic<size_t> waiting_units_{0};
};

}  // namespace rz::delivery

#endif  // RZ_AGENT_DELIVERY_DISPATCHER_H_
