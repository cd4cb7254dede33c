// The accumulation loop and the dispatch ticks.
//
// The accumulation task owns the process's Aggregator: it loads the state saved by the
// previous run, folds every batch of the listeners in, adds the agent's own health and
// traffic metrics once a second, cuts a snapshot a few seconds after each minute and hands
// it to the dispatcher, and saves the state when the listeners' queue is closed.
//
//   agent::AccumulateOptions opts{.host_id = 42, .snapshot_backoff = 5, .save_file = path};
//   agent::Accumulate task(batches, snapshots, *state, opts);
//   robustly::Run([&] { task.Run(); }, run_options);
//
// sendRandomTicks turns the shared one-second ticker into one dispatch tick per minute, at
// a second of the minute that depends on the host.
#ifndef RZ_AGENT_ACCUMULATE_ACCUMULATE_H_
#define RZ_AGENT_ACCUMULATE_ACCUMULATE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "absl/time/time.h"
#include "accum/aggregator.h"
#include "agent/workunit/workunit.h"
#include "api/client.h"
#include "checkin/state.h"
#include "core/chan.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "core/telemetry/ts.h"
#include "ingest/server.h"

namespace rz::agent {

using SnapshotQueue = chan::Queue<telemetry::ObservationMatrix>;
using DispatchTickQueue = chan::Queue<ts::Ts>;

// The delayed metric prefixes: their intervals are held back for late observations.
inline constexpr const char* kDelayedPrefixes[] = {"aws.", "gcp."};

// Self metric names.
inline constexpr char kBeacon[] = "agents.hv_aggregator.beacon";
inline constexpr char kMetricsSeen[] = "agents.hv_aggregator.metrics_seen";
inline constexpr char kOwnReqCount[] = "agents.hv_aggregator.api.total.req_count";
inline constexpr char kAllReqCount[] = "agents.all.api.total.req_count";
inline constexpr char kAllBytesSent[] = "agents.all.api.total.bytes_sent";
inline constexpr char kMetricsBytesSent[] = "agents.hv_aggregator.api.metrics.bytes_sent";
inline constexpr char kOwnBytesSent[] = "agents.hv_aggregator.api.total.bytes_sent";
// Datagrams the kernel dropped on the UDP listeners (their receive buffers were full).
inline constexpr char kUdpDropped[] = "agents.hv_aggregator.udp.dropped";

struct AccumulateOptions {
  uint64_t host_id = 0;           // the agent's own host; observations with host 0 belong to it
  uint32_t snapshot_backoff = 5;  // seconds after a minute before it is cut
  std::string save_file;          // the state file, loaded (and removed) at start, saved at end
  // The state file that earlier versions shared between instances (the default path without
  // a host id): taken over once, when `save_file` does not exist. Empty for none.
  std::string legacy_save_file;
};

// File-system calls of a save that a test may replace to make them fail.
struct StateFileOps {
  int (*fsync)(int fd) = nullptr;  // null: fsync(2)
};

// The state file of one run: loaded (and removed) at start, saved at the end.
//
// Only a regular file is read, replaced or removed. The path is opened without blocking and
// without following a final symbolic link; when it names anything else (a directory, a FIFO,
// a device, a symbolic link) one WARN says so and the run neither loads nor saves a state.
// A save writes a temporary file beside the path, flushes it to disk and renames it over the
// path, so that a kill or a full disk during a save leaves the previous file whole.
class StateFile {
 public:
  // `legacy` as in AccumulateOptions::legacy_save_file.
  explicit StateFile(std::string path, std::string legacy = "", StateFileOps ops = {});

  // Loads the state into `aggr` and removes the file, whether or not it loaded. Returns
  // whether a state was loaded; logs what went wrong otherwise. An unexpected failure of the
  // decoder is caught here ("PANIC loading state file:"). Also removes temporary files that
  // a save cut short by a kill left beside the path.
  bool Load(accum::Aggregator& aggr);
  // Writes the state of `aggr` (the file is created 0666 before the process's mask).
  // Failures are logged, never returned; nothing is saved after Load met no regular file.
  void Save(const accum::Aggregator& aggr);

 private:
  // Loads from `path`; sets `missing` when there is no such file.
  bool LoadFrom(accum::Aggregator& aggr, const std::string& path, bool* missing);
  // Logs, once, that the path is not a regular file, and turns loading and saving off.
  void NotRegular(const std::string& path);
  void RemoveLeftovers();

  const std::string path_;
  const std::string legacy_;
  const StateFileOps ops_;
  bool disabled_ = false;
  bool warned_ = false;
};

// What the loop reads from outside the task. The defaults are the process-wide records.
struct AccumulateEnv {
  polytick::Clock* clock = nullptr;                // null: polytick::RealClock()
  std::function<api::ClientStats()> get_stats;     // null: api::GetStats
  workunit::aggregatorBacklog* backlog = nullptr;  // null: workunit::Backlog()
  workunit::SeriesTally* tally = nullptr;          // null: workunit::ObsPerHost()
  // The listeners' cumulative count of dropped datagrams; null: ingest::DroppedDatagrams.
  std::function<uint64_t()> udp_dropped;
  // Fired once the private ticker is subscribed, on every run of the body (tests hold the
  // fake clock's start until then).
  chan::Signal* subscribed = nullptr;
};

// The accumulation task. Run is its body; the task runner may run it again after an
// unexpected failure, which starts from the state file again (a fresh accumulator when
// there is none).
//
// Thread safety: Run is called from one task at a time. The queues and the health state
// are shared with other tasks; the tally is touched only under its own mutex.
class Accumulate {
 public:
  // All references are borrowed and must outlive Run.
  Accumulate(ingest::BatchQueue& in, SnapshotQueue& out, checkin::State& state,
             AccumulateOptions options, AccumulateEnv env = {});

  // Loads the state, runs the loop until `in` is closed and drained, then saves the state.
  void Run();
  // The same, reporting to `state` from now on: each run of the body registers its own.
  void Run(checkin::State& state);

 private:
  void Tick(accum::Aggregator& aggr, ts::Ts t);
  void AddSelfMetrics(accum::Aggregator& aggr, ts::Ts t);

  ingest::BatchQueue& in_;
  SnapshotQueue& out_;
  checkin::State* state_;
  const AccumulateOptions options_;
  polytick::Clock& clock_;
  std::function<api::ClientStats()> get_stats_;
  std::function<uint64_t()> udp_dropped_;
  workunit::aggregatorBacklog* backlog_;  // resolved on first use
  workunit::SeriesTally& tally_;
  chan::Signal* subscribed_;

  StateFile state_file_;
  std::unique_ptr<accum::Aggregator> aggr_;  // made by the first run
  // Owned by the running body; kept across re-runs like the counters of one loop.
  uint64_t metrics_seen_ = 0;
  // Every observation folded in since the process started, logged when the input closes
  // (the end-to-end benchmark compares it with what it sent).
  uint64_t observations_total_ = 0;
  uint32_t idle_seconds_ = 0;
  absl::flat_hash_set<uint64_t> hosts_seen_;
  ts::Ts last_snapshot_;
  uint64_t prev_req_count_ = 0;
  uint64_t prev_metrics_bytes_ = 0;
  uint64_t prev_other_bytes_ = 0;
  uint64_t prev_udp_dropped_ = 0;
};

// Observations taken from the listeners' queue by every accumulation loop of the process
// since it started (empty batches count nothing). Safe from any thread.
uint64_t ObservationsReceived();

// StateFile(path).Load(aggr) and StateFile(path, "", ops).Save(aggr).
bool LoadState(accum::Aggregator& aggr, const std::string& path);
void SaveState(const accum::Aggregator& aggr, const std::string& path, StateFileOps ops = {});

// The dispatch-tick task body: for each tick of `ticks` (a shared-ticker subscription),
// offers one tick per `period` seconds to `out` without waiting, at a second of the period
// that depends on `host_id`; a full `out` drops the tick with "Dropped tick at %d".
// Returns when `ticks` is closed. `clock` supplies Now for the next second.
void sendRandomTicks(uint64_t host_id, uint32_t period, chan::Queue<absl::Time>& ticks,
                     DispatchTickQueue& out, polytick::Clock& clock = polytick::RealClock());

}  // namespace rz::agent

#endif  // RZ_AGENT_ACCUMULATE_ACCUMULATE_H_
