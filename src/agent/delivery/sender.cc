/*
 * Takes units off the dispatch queue one at a time, packs those still raw and posts each to the
 * API. A success moves the last-success mark to the current uptime; a failure is sorted by its
 * answer and by how old that mark is. A 413 is decided first and goes to the archive; other
 * failures return to the retries queue while the mark is recent and are archived after that.
 */
#include "agent/delivery/sender.h"

#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "checkin/events.h"
#include "core/text.h"
#include "log/log.h"
#include "series/series.h"

namespace rz::delivery {

using workunit::PendingUnit;

Sender::Sender(SenderQueues queues, api::Client& client, ArchiveRunner& archive,
               polytick::Clock& clock, std::function<uint32_t()> uptime, uint64_t own_host_id)
    : q_(queues),
      client_(client),
      packer_([&client](const std::vector<series::HostMetrics>& h) {
        // Captures the caller's client by reference, not the sender, so it stays valid only as
        // long as that client.
        return api::GetSeriesCompressed(client, h);
      }),
      unpacker_([](std::string_view packed) {
        return api::UncompressSeries(absl::string_view(packed.data(), packed.size()));
      }),
      archive_(archive),
      clock_(clock),
      uptime_(std::move(uptime)),
      own_host_id_(own_host_id) {}

void Sender::Run(checkin::State& state) {
  while (std::optional<PendingUnit> unit = q_.dispatch.Receive()) {
    Handle(std::move(*unit), state);
  }
}

void Sender::Handle(PendingUnit unit, checkin::State& state) {
  // Taken before packing, so the logged request time of a raw unit includes its compression.
  const absl::Time start = clock_.Now();
  if (!unit.IsPacked()) {
    // Counted once, at the first packing; a returning unit comes back packed.
    workunit::updateObsPerHost(unit.raw(), own_host_id_);
    // A unit that fails to pack is dropped, neither retried nor archived, and the last-success
    // mark stays as it was.
    if (!unit.Pack(packer_).ok()) {
      state.Error("");
      log::Warnf("sender: cannot pack a set of observations %s", unit.GetComment());
      return;
    }
  }
  api::ApiResult r = api::AddSeriesCompressed(client_, unit.GetPacked());
  const std::string took = FormatDuration(clock_.Now() - start);
  if (r.ok()) {
    state.Ok();
    last_success_.store(uptime_(), std::memory_order_relaxed);
    log::Printf("sender: sent a set of observations %s to the API with no error [request time: %s]",
                unit.GetComment(), took);
    return;
  }

  // Before any success the mark is 0, so this is the whole uptime. With a success at 100, a
  // failure at 700 gives 600 and is still retried; at 701 it gives 601 and goes to S3.
  const uint32_t down = uptime_() - last_success_.load(std::memory_order_relaxed);
  const std::string err(r.status.message());
  std::string event_id;
  // The event is built before the error is reported because the report carries its id; other
  // failures report an empty id.
  if (down <= kApiDownSeconds && absl::StrContains(err, "i/o timeout")) {
    api::Event e = checkin::ConnectivityEvent(own_host_id_, clock_);
    event_id = e.uuid;
    q_.events.Send(std::move(e));
  }
  state.Error(event_id);

  // Tested before the outage age, so a 413 is archived under "sender" however long ago the last
  // success was. A post that got no answer has no response to read.
  if (r.response && r.response->status_code == 413) {
    // Refused as too large: retrying cannot help. Later payloads get smaller.
    int64_t limit = series::maxMetricsPerPayload.load();
    if (limit > series::kMinMetricsPerPayload) {
      limit /= 2;
      series::maxMetricsPerPayload.store(limit);
      log::Warnf(
          "sender: %s (won't retry, halving maxMetricsPerPayload to %d, %s) [request time: %s]",
          err, limit, unit.GetComment(), took);
    } else {
      log::Warnf("sender: %s (won't retry, %s) [request time: %s]", err, unit.GetComment(), took);
    }
    // Moves the unit away, so the log lines above must read its comment first.
    archive_.Start(std::move(unit), unpacker_, "sender");
    return;
  }
  if (down <= kApiDownSeconds) {
    log::Warnf("sender: %s (will retry, %s) [request time: %s]", err, unit.GetComment(), took);
    q_.retries.Send(std::move(unit));
    return;
  }
  log::Warnf("sender: API down for %d seconds, using S3 for %s", down, unit.GetComment());
  // In this task on purpose: during a long outage the sender goes through S3 one unit at a
  // time instead of starting an upload per unit.
  archive_.RunHere(unit, unpacker_, "sender(tout)");
}

}  // namespace rz::delivery
