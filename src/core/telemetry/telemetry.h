// The observation model shared by the whole data path: metric type codes, metric names,
// single observations, per-metric vectors of data points and the snapshot matrix.
//
// None of these types locks anything: each value belongs to one task at a time and is
// handed over whole on a queue.
#ifndef RZ_CORE_TELEMETRY_TELEMETRY_H_
#define RZ_CORE_TELEMETRY_TELEMETRY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "absl/status/status.h"
#include "core/telemetry/ts.h"

namespace rz::telemetry {

// Metric type codes: one ASCII letter each.
inline constexpr uint8_t kCounter = 'c';  // an increment; summed per second, flushed as a rate
inline constexpr uint8_t kDerive = 'd';   // a cumulative reading; stored as its rate of increase
inline constexpr uint8_t kGauge = 'g';    // a level; the first value of a second stands
inline constexpr uint8_t kTimer = 't';    // microseconds; handled like a counter

// Whether `name` is a legal metric name: 1 to 255 bytes, an ASCII letter first, then ASCII
// letters, digits, '-', '_', '?' and '.', with no two dots in a row and no dot at the end.
bool ValidMetricName(std::string_view name);

// The key of every per-metric table: host and metric name.
struct ObservationKey {
  uint64_t host = 0;
  std::string name;

  friend bool operator==(const ObservationKey&, const ObservationKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const ObservationKey& k) {
    return H::combine(std::move(h), k.host, std::string_view(k.name));
  }
};

// A borrowed key for lookups without building a string; hashes and compares like the
// ObservationKey with the same fields.
struct ObservationKeyRef {
  uint64_t host = 0;
  std::string_view name;

  ObservationKeyRef() = default;
  ObservationKeyRef(uint64_t h, std::string_view n) : host(h), name(n) {}
  ObservationKeyRef(const ObservationKey& k) : host(k.host), name(k.name) {}  // NOLINT

  template <typename H>
  friend H AbslHashValue(H h, const ObservationKeyRef& k) {
    return H::combine(std::move(h), k.host, k.name);
  }
};

// Transparent hash and equality for maps keyed by ObservationKey, so that
// `map.find(ObservationKeyRef{host, name})` needs no allocation:
//   absl::flat_hash_map<ObservationKey, V, ObservationKeyHash, ObservationKeyEq>
struct ObservationKeyHash {
  using is_transparent = void;
  size_t operator()(ObservationKeyRef k) const { return absl::HashOf(k); }
};
struct ObservationKeyEq {
  using is_transparent = void;
  bool operator()(ObservationKeyRef a, ObservationKeyRef b) const {
    return a.host == b.host && a.name == b.name;
  }
};

template <typename V>
using ObservationKeyMap =
    absl::flat_hash_map<ObservationKey, V, ObservationKeyHash, ObservationKeyEq>;

// One value at one second. Points are stored contiguously, 12 bytes each: the value is
// aligned to 4 bytes only, so that no padding follows the time (lists of them are most of
// the memory at many keys). A reference or pointer cannot be bound to `value`; read and
// assign it by value.
#pragma pack(push, 4)
struct DataPoint {
  double value = 0;
  ts::Ts timestamp;

  friend bool operator==(const DataPoint&, const DataPoint&) = default;
};
#pragma pack(pop)
static_assert(sizeof(DataPoint) == 12 && alignof(DataPoint) == 4);

// The sum of the values of `points`, added in order.
double SumValues(const std::vector<DataPoint>& points);

// One measured value of one metric of one host at one second.
struct Observation {
  uint64_t host = 0;  // 0: none given; the accumulator substitutes the agent's own host id
  std::string name;
  double value = 0;
  uint8_t type = 0;  // a type code
  ts::Ts timestamp;
  double rate = 0;  // carried along; no decoder sets it

  ObservationKey GetObservationKey() const { return ObservationKey{host, name}; }
  ObservationKeyRef GetObservationKeyRef() const { return ObservationKeyRef{host, name}; }
  DataPoint GetDataPoint() const { return DataPoint{value, timestamp}; }

  friend bool operator==(const Observation&, const Observation&) = default;
};

// The pending data points of one metric of one host.
//
// Invariant: the points are sorted by strictly ascending timestamp, at most one per second.
// Lookups scan from the newest point, because observations arrive close to time order.
class ObservationVector {
 public:
  ObservationVector() = default;
  ObservationVector(uint64_t host, std::string name, uint8_t type)
      : host(host), name(std::move(name)), type(type) {}

  uint64_t host = 0;
  std::string name;
  uint8_t type = 0;  // the type of the observation that created the vector

  // Puts `value` at second `t`, keeping the order; a point already at `t` is overwritten.
  void AddDataPoint(ts::Ts t, double value);
  // Adds `value` to the point at `t`, or inserts a new point when there is none.
  void SumDataPoint(ts::Ts t, double value);
  bool ContainsTimestamp(ts::Ts t) const { return indexOfTimestamp(t) >= 0; }
  // The index of the point at `t`, or -1.
  ptrdiff_t indexOfTimestamp(ts::Ts t) const;

  // The vector's own points, not a copy.
  const std::vector<DataPoint>& GetPoints() const { return points_; }
  std::vector<DataPoint>& GetPoints() { return points_; }

  // Empties the points, keeping their storage.
  void Flush() { points_.clear(); }
  // Removes the first `n` points, keeping the rest in order; n >= size empties the list.
  void FlushN(size_t n);

  // The sum of all values, added in point order.
  double Sum() const;

  // "Host %d, Name %s, Type %c\n", then "   %3d %d = %f\n" per point.
  std::string String() const;

  // The self-describing serialised form (see docs/state-encoding.md).
  std::string MarshalBinary() const;
  // Reads a serialised vector. On error returns it and leaves *this unchanged.
  absl::Status UnmarshalBinary(std::string_view data);

  friend bool operator==(const ObservationVector&, const ObservationVector&) = default;

 private:
  std::vector<DataPoint> points_;
};

// The result of one flush pass: one list of points and one type per key. Built by one task
// and handed over whole.
class ObservationMatrix {
 public:
  ObservationMatrix() = default;

  // Appends the observation's point to its key's list and sets the key's type.
  void AddObservation(const Observation& o);
  // Appends `points` to the key's list and sets its type: the matrix that AddObservation of
  // each point in turn would give, with one lookup per key instead of two per point. An
  // empty list adds nothing.
  void AddPoints(ObservationKeyRef key, uint8_t type, std::vector<DataPoint>&& points);
  // Every key, in no particular order.
  std::vector<ObservationKey> GetObservationKeys() const;
  // A vector with the key's host and name, its type (0 when absent) and its points (empty
  // when absent).
  ObservationVector GetObservationVector(const ObservationKey& key) const;
  // The key's points in time order without a copy, or nullptr when the matrix has no such
  // key. Valid until the matrix changes.
  const std::vector<DataPoint>* FindPoints(ObservationKeyRef key) const {
    auto p = values_.find(key);
    return p == values_.end() ? nullptr : &p->second.points;
  }
  std::vector<DataPoint>* FindPoints(ObservationKeyRef key) {
    auto p = values_.find(key);
    return p == values_.end() ? nullptr : &p->second.points;
  }
  // Calls f(key, points) for every key, in no particular order, without copies.
  template <typename F>
  void ForEachVector(F&& f) const {
    for (const auto& [k, v] : values_) f(k, v.points);
  }
  // The same with points that f may change or take (the keys stay as they are).
  template <typename F>
  void ForEachVector(F&& f) {
    for (auto& [k, v] : values_) f(k, v.points);
  }

  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

 private:
  // The key's list, created empty when the key is new; the key's type becomes `type`.
  std::vector<DataPoint>& ListOf(ObservationKeyRef key, uint8_t type);

  // A key's points and type, in one map: the key is stored once.
  struct Entry {
    std::vector<DataPoint> points;
    uint8_t type = 0;
  };
  ObservationKeyMap<Entry> values_;
};

inline ObservationMatrix NewObservationMatrix() { return ObservationMatrix(); }

}  // namespace rz::telemetry

#endif  // RZ_CORE_TELEMETRY_TELEMETRY_H_
