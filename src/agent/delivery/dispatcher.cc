#include "agent/delivery/dispatcher.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "agent/series/build_series.h"
#include "api/endpoints.h"
#include "log/log.h"

namespace rz::delivery {

using workunit::PendingUnit;

Dispatcher::Dispatcher(DispatcherQueues queues, const workunit::aggregatorBacklog& backlog,
                       const api::Client& client, ArchiveRunner& archive, DispatcherOptions options)
    : Dispatcher(
          queues, backlog,
          [&client](const std::vector<series::HostMetrics>& h) {
            return api::GetSeriesCompressed(client, h);
          },
          [](std::string_view packed) {
            return api::UncompressSeries(absl::string_view(packed.data(), packed.size()));
          },
          archive, options) {}

Dispatcher::Dispatcher(DispatcherQueues queues, const workunit::aggregatorBacklog& backlog,
                       workunit::Packer packer, workunit::Unpacker unpacker, ArchiveRunner& archive,
                       DispatcherOptions options)
    : q_(queues),
      backlog_(backlog),
      packer_(std::move(packer)),
      unpacker_(std::move(unpacker)),
      archive_(archive),
      options_(options) {}

void Dispatcher::queuePending(series::Payload payload) {
  const int64_t count = static_cast<int64_t>(series::CountSeries(payload));
  if (count == 0) return;
  int64_t n = static_cast<int64_t>(pending_.size());
  if (n == 0) {
    pending_.push_back(workunit::NewPendingUnit(std::move(payload)));
    return;
  }
  if (n < backlog_.Len()) {
    PendingUnit& last = pending_.back();
    if (!last.IsPacked()) {
      const int64_t t = static_cast<int64_t>(series::CountSeries(last.raw()));
      const int64_t limit = series::maxMetricsPerPayload.load();
      if (count + t <= limit) {
        log::Debugf(
            "queuePending: appending newObservations to the last element of pending, len: %d + "
            "%d == %d <= %d",
            t, count, t + count, limit);
        last.Append(std::move(payload));
        return;
      }
      // The last unit can take no more: pack it now, so that the minute spent waiting for
      // the next tick is not also spent compressing. The new unit is stored first, so that
      // an unexpected failure in the packer loses neither (a failed Pack leaves its unit
      // raw, and the sender packs it).
      pending_.push_back(workunit::NewPendingUnit(std::move(payload)));
      PendingUnit& closed = pending_[static_cast<size_t>(n - 1)];
      workunit::updateObsPerHost(closed.raw(), options_.own_host_id);
      absl::Status packed = closed.Pack(packer_);
      if (!packed.ok()) {
        log::Warnln("compressing workunit failed, discarding:", packed);
        pending_.erase(pending_.begin() + (n - 1));
        if (static_cast<size_t>(n - 1) < waiting_) --waiting_;
        --n;
      } else {
        log::Println("compressed workunit:", closed.GetComment());
      }
    } else {
      pending_.push_back(workunit::NewPendingUnit(std::move(payload)));
    }
    log::Println("queuePending:", n, "sample(s) in backlog");
    return;
  }
  // Full: the oldest unit makes room and goes to the archive, in a task of its own.
  PendingUnit oldest = std::move(pending_.front());
  pending_.pop_front();
  if (waiting_ > 0) --waiting_;
  pending_.push_back(workunit::NewPendingUnit(std::move(payload)));
  archive_.Start(std::move(oldest), unpacker_, "queuePending");
}

void Dispatcher::pushToFront(PendingUnit unit) { PutBack(std::move(unit), 0); }

bool Dispatcher::PutBack(PendingUnit unit, size_t at) {
  const int64_t n = static_cast<int64_t>(pending_.size());
  if (n >= backlog_.Len()) {
    archive_.Start(std::move(unit), unpacker_, "pushToFront");
    return false;
  }
  at = std::min(at, pending_.size());
  pending_.insert(pending_.begin() + static_cast<ptrdiff_t>(at), std::move(unit));
  if (n >= 1) log::Println("pushToFront:", n, "sample(s) in backlog");
  return true;
}

bool Dispatcher::OnTick(bool closed, checkin::State& state) {
  if (closing_) return false;
  if (closed) {
    log::Warnf("dispatcher: ticker closed before dispatch");
    return false;
  }
  returned_since_tick_ = 0;
  if (pending_.empty()) {
    ++empty_ticks_;
  } else {
    if (empty_ticks_ >= 3) log::Printf("dispatcher: pending no longer empty");
    empty_ticks_ = 0;
  }
  // Never wait for the sender here: a unit that finds the queue full waits in front, and
  // it and those behind it follow as soon as the queue has room (see Loop).
  // A unit leaves the list only once the queue has taken it.
  bool outcome = empty_ticks_ < 3;
  while (!pending_.empty()) {
    if (q_.dispatch.TrySend(std::move(pending_.front()))) {
      pending_.pop_front();
      continue;
    }
    // (TrySend left the unit as it was.) It goes back through pushToFront, which logs the
    // units behind it.
    PendingUnit unit = std::move(pending_.front());
    pending_.pop_front();
    log::Printf("dispatcher: dispatch queue is full, will re-attempt observations dispatch later");
    pushToFront(std::move(unit));
    outcome = false;
    break;
  }
  // Everything still pending found the queue full (the list runs out otherwise).
  waiting_ = pending_.size();
  waiting_units_.store(waiting_);
  state.CondOk(outcome);
  if (!pending_.empty()) {
    log::Printf("dispatcher: %d samples remaining in queue after dispatch", pending_.size());
  } else if (empty_ticks_ >= 3) {
    log::Warnln("dispatcher: pending empty", empty_ticks_, "ticks in a row");
  }
  return true;
}

void Dispatcher::OnCloseDispatch() {
  log::Debugf("dispatcher: closeDispatch closed");
  // The one blocking hand-over: at shutdown everything pending goes to the sender. (After
  // the first time the list is empty, unless a failure cut the flush short: a Run started
  // again finishes it.)
  closing_ = true;
  while (!pending_.empty()) {
    q_.dispatch.Send(std::move(pending_.front()));
    pending_.pop_front();
  }
  waiting_ = 0;
  q_.dispatch.Close();
}

void Dispatcher::OnRetry(std::optional<PendingUnit> unit) {
  if (closing_) {
    log::Warnf("dispatcher: retry discarded");
    return;
  }
  // The units of one hand-over come back in the order they were handed over (the sender
  // takes them one by one). Each goes behind those that came back before it since the last
  // tick, so that the front stays the oldest and the API gets the minutes in order.
  if (PutBack(std::move(*unit), returned_since_tick_)) ++returned_since_tick_;
  // A failed post: the units still waiting for room wait for the next tick, behind the
  // returned ones, instead of following one another into an API that fails.
  waiting_ = 0;
}

void Dispatcher::HandOverWaiting() {
  while (!closing_ && waiting_ > 0 && !pending_.empty() &&
         q_.dispatch.TrySend(std::move(pending_.front()))) {
    HandedOverWaiting();
  }
}

void Dispatcher::HandedOverWaiting() {
  pending_.pop_front();
  --waiting_;
  waiting_units_.store(waiting_);
  log::Debugf("dispatcher: handed over a unit that waited for room, %d still waiting", waiting_);
}

void Dispatcher::OnSnapshot(std::optional<telemetry::ObservationMatrix> matrix) {
  if (closing_) {
    log::Warnf("dispatcher: newMatrix discarded");
    return;
  }
  for (series::Payload& p : series::buildSeries(std::move(*matrix), options_.max_query_metrics)) {
    unqueued_.push_back(std::move(p));
  }
  QueueUnqueued();
}

void Dispatcher::QueueUnqueued() {
  // Taken off before it is queued: a payload on which queuePending fails is not tried again.
  while (!unqueued_.empty()) {
    // Building and packing a large snapshot's units takes a while: meanwhile the sender
    // gets what waits for it as it makes room.
    HandOverWaiting();
    series::Payload p = std::move(unqueued_.front());
    unqueued_.pop_front();
    queuePending(std::move(p));
  }
}

void Dispatcher::Loop(checkin::State& state) {
  // The rest of a snapshot that an unexpected failure interrupted.
  QueueUnqueued();
  // A closed queue is always ready, so each input is waited on only until its closing has
  // been seen (the tick queue ends the loop when it closes).
  bool close_seen = false;
  bool retries_open = true;
  bool snapshots_open = true;
  enum class Input { kTick, kClose, kRetry, kSnapshot, kRoom };
  for (;;) {
    // Once per input handled (a tick, a snapshot, a returning unit), never per observation.
    waiting_ = std::min(waiting_, pending_.size());
    pending_units_.store(pending_.size(), std::memory_order_relaxed);
    waiting_units_.store(waiting_);
    std::optional<ts::Ts> tick;
    std::optional<PendingUnit> retry;
    std::optional<telemetry::ObservationMatrix> matrix;
    chan::Select select;
    std::vector<Input> inputs;
    select.Receive(q_.ticks, &tick);
    inputs.push_back(Input::kTick);
    if (!close_seen) {
      select.On(q_.close_dispatch);
      inputs.push_back(Input::kClose);
    }
    if (retries_open) {
      select.Receive(q_.retries, &retry);
      inputs.push_back(Input::kRetry);
    }
    if (snapshots_open) {
      select.Receive(q_.snapshots, &matrix);
      inputs.push_back(Input::kSnapshot);
    }
    // Room in the dispatch queue is waited for only while units wait for it, so an idle
    // dispatcher is not woken by the sender. When this case wins, the front unit is in the
    // queue (else it is untouched).
    if (!closing_ && waiting_ > 0) {
      select.Send(q_.dispatch, &pending_.front());
      inputs.push_back(Input::kRoom);
    }
    switch (inputs[select.Wait()]) {
      case Input::kTick:
        if (!OnTick(!tick.has_value(), state)) return;
        break;
      case Input::kClose:
        close_seen = true;
        OnCloseDispatch();
        break;
      case Input::kRetry:
        if (!retry) {
          retries_open = false;
          log::Debugf("dispatcher: retries closed");
        } else {
          OnRetry(std::move(retry));
        }
        break;
      case Input::kSnapshot:
        if (!matrix) {
          snapshots_open = false;
          log::Debugf("dispatcher: outbound closed");
        } else {
          OnSnapshot(std::move(matrix));
        }
        break;
      case Input::kRoom:
        HandedOverWaiting();
        break;
    }
  }
}

void Dispatcher::Run(checkin::State& state) {
  // An unexpected failure leaves the dispatch queue open: the task runner starts Run again,
  // and the sender goes on with the units it is given. Only the dispatcher's end for good
  // closes it (here, or at closeDispatch).
  Loop(state);
  q_.dispatch.Close();
}

}  // namespace rz::delivery
