// Work units and the two process-wide records that account for them: the backlog limit of
// the dispatcher's pending list and the per-host series tally.
#ifndef RZ_AGENT_WORKUNIT_WORKUNIT_H_
#define RZ_AGENT_WORKUNIT_WORKUNIT_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "series/series.h"

namespace rz::workunit {

using series::HostMetrics;

// Turns a list of host metrics into the bytes a unit is packed to (in this agent:
// GetSeriesCompressed of the API client, JSON then gzip).
using Packer = std::function<absl::StatusOr<std::string>(const std::vector<HostMetrics>&)>;
// Reverses a Packer (in this agent: UncompressSeries).
using Unpacker = std::function<absl::StatusOr<std::vector<HostMetrics>>(std::string_view)>;

// A work unit: raw host metrics that further payloads may join, until it is packed once
// into its final bytes. The comment describes the content for log lines.
//
// A unit has exactly one holder at a time (pending list, dispatch queue, sender, retries
// queue), so it has no lock; it is moved, never copied. Misuse (adding to a packed unit,
// asking a raw unit for bytes) is a programming error and raises rz::Failure.
class PendingUnit {
 public:
  // An empty raw unit; queues and Select need a default value to receive into.
  PendingUnit() = default;
  // A raw unit holding `raw`, with an empty comment.
  explicit PendingUnit(std::vector<HostMetrics> raw) : raw_(std::move(raw)) {}
  PendingUnit(PendingUnit&&) = default;
  PendingUnit& operator=(PendingUnit&&) = default;
  PendingUnit(const PendingUnit&) = delete;
  PendingUnit& operator=(const PendingUnit&) = delete;

  // Adds `entries` at the end of the raw list. REQUIRES: the unit is raw ("cannot add to a
  // packed unit").
  void Append(std::vector<HostMetrics> entries);

  bool IsPacked() const { return packed_.has_value(); }

  // The packed bytes. REQUIRES: the unit is packed ("GetPacked for raw unit").
  const std::string& GetPacked() const;

  // The raw list: a copy of it for a raw unit, the unpacked bytes for a packed one (which
  // stays packed). A packed unit needs `unpacker` ("GetRaw needs to unpack but no unpacker
  // provided"); an unpacker error raises "GetRaw unpack failed: " + its text.
  std::vector<HostMetrics> GetRaw(const Unpacker& unpacker = nullptr) const;

  // GetRaw for a unit that is given up: a raw unit's list is moved out, not copied.
  std::vector<HostMetrics> TakeRaw(const Unpacker& unpacker = nullptr) && {
    return IsPacked() ? GetRaw(unpacker) : std::move(raw_);
  }

  // The raw list, not a copy. REQUIRES: the unit is raw.
  const std::vector<HostMetrics>& raw() const { return raw_; }

  // Packs the unit with `packer`; a packed unit is left as it is. On success the raw list is
  // dropped and the comment reads "(host 7 has 3+2 MetricsSeries; host 9 has 1
  // MetricsSeries; 1 minutes packed to 512 bytes)". On failure the unit stays raw, the
  // comment ends in " PACK ERROR: " + the error text + ")" and the error is returned.
  // REQUIRES: every entry holds at least one series (an entry without series counts for
  // its host but adds no minute).
  absl::Status Pack(const Packer& packer);

  // Empty until the first Pack.
  const std::string& GetComment() const { return comment_; }

 private:
  std::vector<HostMetrics> raw_;
  std::optional<std::string> packed_;
  std::string comment_;
};

// A raw unit holding `raw`.
inline PendingUnit NewPendingUnit(std::vector<HostMetrics> raw) {
  return PendingUnit(std::move(raw));
}

// How many units the dispatcher's pending list may hold: `length` now, at most `capacity`.
// The length grows once, to the capacity, when delayed metrics first appear; it never
// shrinks.
//
// Shared by the dispatcher (Len) and the accumulation loop (Expand); start-up reads
// Capacity to size the retries queue.
class aggregatorBacklog {
 public:
  aggregatorBacklog(int64_t length, int64_t capacity) : length_(length), capacity_(capacity) {}

  int64_t Len() const {
    absl::MutexLock l(&mu_);
    return length_;
  }
  int64_t Capacity() const { return capacity_; }

  // Raises the length to the capacity, logging "backlog: resizing from %d to %d" at INFO;
  // does nothing when it is there already.
  void Expand();

 private:
  mutable absl::Mutex mu_;
  int64_t length_ ABSL_GUARDED_BY(mu_);
  const int64_t capacity_;
};

// The process-wide backlog record. Start-up creates it once (length = option backlog,
// capacity = backlog + backlog-extra) before any task runs; creating it again replaces it
// and is only meant for tests.
aggregatorBacklog& CreateBacklog(int64_t length, int64_t capacity);
// REQUIRES: CreateBacklog was called (else rz::Failure "backlog used before it was created").
aggregatorBacklog& Backlog();

// Counts the series packed per host since the counts were last taken.
//
// Updated by the dispatcher and the sender right before they pack a raw unit, read and
// reset by the accumulation loop's self-metrics; every access holds the one mutex.
class SeriesTally {
 public:
  // Adds the series count of every entry of `units` to its host, then drops every host
  // whose count is 2 or less, except `own_host_id` (the agent's own host id).
  void Update(const std::vector<HostMetrics>& units, uint64_t own_host_id);

  // The counts, replaced by an empty map.
  absl::flat_hash_map<uint64_t, int64_t> Take();

 private:
  absl::Mutex mu_;
  absl::flat_hash_map<uint64_t, int64_t> counts_ ABSL_GUARDED_BY(mu_);
};

// The process-wide tally.
SeriesTally& ObsPerHost();

// ObsPerHost().Update(h, own_host_id).
inline void updateObsPerHost(const std::vector<HostMetrics>& h, uint64_t own_host_id) {
  ObsPerHost().Update(h, own_host_id);
}

}  // namespace rz::workunit

#endif  // RZ_AGENT_WORKUNIT_WORKUNIT_H_
