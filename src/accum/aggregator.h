// The accumulator: folds batches of observations into one pending vector per metric and
// host, turns counters and derive readings into per-second rates, cuts whole 60-second
// intervals into ObservationMatrix values on Snapshot, and saves and loads its state.
//
//   accum::Aggregator aggr = accum::NewAggregator();
//   aggr.SetLogger(&logger);
//   aggr.SetDelayed({"aws.", "gcp."});
//   aggr.Add(batch, own_host_id);                       // every batch
//   for (auto& m : aggr.Snapshot(flush_time)) ...       // once a minute
//   RETURN_IF_ERROR(aggr.Save(file));                   // at shutdown
//
// Thread-safety: none. One task (the accumulation loop) owns the accumulator and makes
// every call. Matrices returned by Snapshot are new values the caller may hand on.
//
// Mixed types: a key keeps the type of the observation that created its vector, and each
// later observation is handled by its own type code. A derive observation for a key that has
// no deriver (the key was created as another type) is skipped; a counter or timer
// observation on a key without a counter is summed per second and flushed as that sum; a
// gauge observation on a counter key lands in the vector and is flushed through the
// counter like any other point of that key. Nothing of this can crash.
#ifndef RZ_ACCUM_AGGREGATOR_H_
#define RZ_ACCUM_AGGREGATOR_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "accum/dense_points.h"
#include "accum/key_table.h"
#include "core/clock.h"
#include "core/logger.h"
#include "core/telemetry/telemetry.h"
#include "core/telemetry/timeseries.h"
#include "core/telemetry/ts.h"

namespace rz::accum {

// The most keys an accumulator holds (docs/ingest.md: about 500 MB of table at this size,
// far beyond the keys of any host's agents).
inline constexpr size_t kMaxKeys = 2'000'000;

// The fixed settings of an accumulator, in seconds.
struct Settings {
  uint32_t interval = 60;              // intervals start at multiples of it
  uint32_t purge_after = 120;          // an ordinary metric not seen for longer is forgotten
  uint32_t delayed_purge_after = 960;  // the same for delayed metrics
  uint32_t delayed_wait = 660;         // a delayed interval is flushed incomplete after this
  uint32_t max_state_age = 720;        // Load refuses a state whose LastFlush is older
  // Load refuses a state that inflates to more bytes than this (a bound on the memory a
  // damaged or hostile file can make Load use).
  size_t max_state_bytes = size_t{1} << 30;
  // Observations of new keys are refused while the accumulator holds this many keys.
  size_t max_keys = kMaxKeys;
};

class Aggregator {
 public:
  explicit Aggregator(Settings settings = {});

  Aggregator(Aggregator&&) = default;
  Aggregator& operator=(Aggregator&&) = default;

  // Replaces the no-op logger. The logger is borrowed and must outlive the accumulator;
  // nullptr restores the no-op logger.
  void SetLogger(Logger* logger);
  // Sets the metric-name prefixes that mark delayed metrics.
  void SetDelayed(std::vector<std::string> prefixes);
  // Replaces the clock that Add reads (RealClock() by default). The clock is borrowed and
  // must outlive the accumulator.
  void SetClock(Clock& clock) { clock_ = &clock; }
  // Replaces the clock that Load checks LastFlush against (the system clock by default).
  // Only tests and tools set it; Add's clock never affects Load. Borrowed as above.
  void SetLoadClock(Clock& clock) { load_clock_ = &clock; }

  // Whether the last flush met at least one delayed metric.
  bool SeenDelayed() const { return seen_delayed_; }
  // Whether `name` begins with one of the delayed prefixes.
  bool IsDelayedMetric(std::string_view name) const;
  // delayed_purge_after for a delayed name, else purge_after.
  uint32_t purgeThreshold(std::string_view name) const;

  // Folds a batch in. Observations with host 0 belong to `default_host`. The clock is read
  // once per batch.
  void Add(absl::Span<const telemetry::Observation> batch, uint64_t default_host) {
    AddAll(batch, default_host);
  }
  // The same for any range whose elements have the fields host, name, value, type and
  // timestamp (telemetry::ObservationBatch, for one).
  template <typename Batch>
  requires(!std::is_convertible_v<const Batch&, absl::Span<const telemetry::Observation>>) void Add(
      const Batch& batch, uint64_t default_host) {
    AddAll(batch, default_host);
  }

  // Cuts the oldest complete intervals off the vectors at flush time `a`: one matrix per
  // pass, oldest first, possibly none. Also purges metrics that have gone quiet.
  std::vector<telemetry::ObservationMatrix> Snapshot(ts::Ts a);

  // Writes the saved state as gzip (default level) over CBOR (docs/accumulator.md). After an
  // error the stream holds an unfinished gzip member.
  absl::Status Save(std::ostream& out) const;
  // Replaces the saved state with the one read from `in`. On any error the accumulator is
  // unchanged. Errors: the stream's, gzip's and the decoder's (InvalidArgument or
  // DataLoss), "LastFlush in the future <d>", "LastFlush is too old <d>" and
  // "invalid state" (FailedPrecondition).
  absl::Status Load(std::istream& in);

  // Observations refused as older than the oldest second still delivered, and observations
  // of new keys refused at the bound on keys, since the accumulator was made.
  uint64_t RefusedOld() const { return refused_old_.total; }
  uint64_t RefusedKeys() const { return refused_keys_.total; }

  // Read-only views of the state, for the loop's diagnostics and for tests.
  ts::Ts LastFlush() const { return last_flush_; }
  // The number of keys with a pending vector.
  size_t size() const;
  // A copy of the key's vector (its host, name, type and points), or nullptr.
  std::unique_ptr<const telemetry::ObservationVector> Vector(
      telemetry::ObservationKeyRef key) const;
  // The room the key's points have before their storage grows (0 without a vector).
  size_t PointCapacity(telemetry::ObservationKeyRef key) const;
  std::optional<ts::Ts> LastSeen(telemetry::ObservationKeyRef key) const;
  std::optional<ts::Ts> LastFlushed(telemetry::ObservationKeyRef key) const;
  const timeseries::Counter* GetCounter(telemetry::ObservationKeyRef key) const;
  const timeseries::Deriver* GetDeriver(telemetry::ObservationKeyRef key) const;

 private:
  // Everything the saved state holds for one key. The saved form has one map per field;
  // a field is in its map when its flag (or optional) is set.
  //
  // The vector of the saved form is kept as its type and its points; its host and name are
  // the key's, unless a loaded state gave it others (vector_key is then set).
  //
  // The members that Add touches come first, right after the key in the table's node: the
  // stamps and flags, the deriver, then the points; the counter, used only by Snapshot,
  // comes last.
  struct Entry {
    ts::Ts last_seen;
    ts::Ts last_flushed;
    bool has_vector = false;
    bool has_last_seen = false;
    bool has_last_flushed = false;
    uint8_t type = 0;  // the vector's: the type of the observation that created it
    std::optional<timeseries::Deriver> deriver;
    DensePoints points;
    std::unique_ptr<telemetry::ObservationKey> vector_key;
    std::optional<timeseries::Counter> counter;
  };
  using EntryMap = KeyTable<Entry>;
  using Node = EntryMap::Node;
  // Four cache lines a key: a node any larger costs every key 64 bytes more.
  static_assert(sizeof(Node) <= 256);

  // One observation of a chunk on its way in, with its key's hash and node once known.
  struct Pending {
    uint64_t host;
    std::string_view name;
    double value;
    uint8_t type;
    ts::Ts t;
    uint64_t hash;
    Node* node;
  };
  // Observations are looked up this many at a time, so that the cache misses of one chunk
  // overlap (see AddChunk).
  static constexpr size_t kChunk = 16;

  template <typename Batch>
  void AddAll(const Batch& batch, uint64_t default_host) {
    const ts::Ts now = ts::FromTime(clock_->Now());
    Pending chunk[kChunk];
    size_t n = 0;
    for (const auto& o : batch) {
      chunk[n++] = Pending{o.host == 0 ? default_host : o.host,
                           std::string_view(o.name),
                           o.value,
                           o.type,
                           o.timestamp,
                           0,
                           nullptr};
      if (n == kChunk) {
        AddChunk(now, chunk, n);
        n = 0;
      }
    }
    if (n > 0) AddChunk(now, chunk, n);
  }
  void AddChunk(ts::Ts now, Pending* chunk, size_t n);
  // The vector of the saved form of the node's entry (REQUIRES: it has one).
  static telemetry::ObservationVector VectorOf(const Node& node);
  // Sets the entry's vector to `v`, read from a saved state under `key`.
  static void SetVector(Entry& e, const telemetry::ObservationKey& key,
                        const telemetry::ObservationVector& v);
  // `node` is the key's node when already known, else nullptr.
  void AddOne(ts::Ts now, const Pending& o, Node* node);
  const Entry* Find(telemetry::ObservationKeyRef key) const;

  // A state read from CBOR, before Load's checks.
  struct Decoded;
  static absl::Status Decode(std::string_view cbor, Decoded* out);

  Settings settings_;
  std::vector<std::string> delayed_prefixes_;
  bool stale_logged_ = false;
  // Refusals of one kind: counted, and warned about at most once a minute.
  struct Refusals {
    uint64_t total = 0;
    uint64_t unreported = 0;
    std::optional<ts::Ts> logged;  // when the last line was written
  };
  Refusals refused_old_, refused_keys_;
  // Whether a line about `r` may be written at `now` (none in the last minute).
  static bool Due(const Refusals& r, ts::Ts now);
  // Counts one refusal; true when a line is due.
  static bool CountRefusal(Refusals& r, ts::Ts now);
  // Notes that a line reported r's refusals at `now`.
  static void Reported(Refusals& r, ts::Ts now);
  // Seconds before the clock's second that an observation may lie: the window in which a
  // delayed metric's interval is still flushed, plus the interval itself.
  uint32_t OldestAge() const { return settings_.delayed_purge_after + settings_.interval; }
  // When the last "in the future" message was logged (at most one per interval).
  std::optional<ts::Ts> future_logged_;
  Logger* logger_;
  Clock* clock_ = &RealClock();
  Clock* load_clock_ = &RealClock();

  // The saved state.
  EntryMap entries_;
  ts::Ts last_flush_;
  bool seen_delayed_ = false;
};

// A new accumulator with empty maps, LastFlush 0 and the default settings.
inline Aggregator NewAggregator() { return Aggregator(); }

}  // namespace rz::accum

#endif  // RZ_ACCUM_AGGREGATOR_H_
