// The series records that the metrics API receives and the S3 archive stores, their JSON
// form, and the process-wide limit of series per payload.
//
// JSON form (compact, members in this order):
//   payload      = "[" [ host-metrics *( "," host-metrics ) ] "]"
//   host-metrics = {"host":<uint64>,"metrics":[ series, ... ]}
//   series       = {"name":<string>,"startts":<uint32>,"points":[ point, ... ]}
//   point        = {"X":<uint32>,"Y":<number>}
// Numbers follow the project's JSON number form (core/json/json.h); a non-finite Y cannot be
// written and makes encoding fail.
#ifndef RZ_SERIES_SERIES_H_
#define RZ_SERIES_SERIES_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/memory.h"

namespace rz::series {

// One point: seconds since the series' start and the value. 12 bytes, as
// telemetry::DataPoint: `y` is aligned to 4 bytes only (bind no reference or pointer to
// it), and a series built from a snapshot's list fits in the block that list frees.
#pragma pack(push, 4)
struct MetricPoint {
  uint32_t x = 0;
  double y = 0;

  friend bool operator==(const MetricPoint&, const MetricPoint&) = default;
};
#pragma pack(pop)
static_assert(sizeof(MetricPoint) == 12 && alignof(MetricPoint) == 4);

// One block that holds the point lists of many series: buildSeries puts all the points of
// a payload there, in whole (huge) pages, instead of one heap block per series. The block
// lives as long as any list in it (the lists share it).
class PointArena {
 public:
  explicit PointArena(size_t bytes) : buf_(platform::LargeBuffer::Allocate(bytes)) {}

  // `bytes` from the block (aligned for MetricPoint), or nullptr when it is full.
  void* Take(size_t bytes) {
    bytes = (bytes + 15) & ~size_t{15};
    if (bytes > buf_.size() - used_) return nullptr;
    void* p = buf_.data() + used_;
    used_ += bytes;
    return p;
  }
  bool Owns(const void* p) const {
    const char* c = static_cast<const char*>(p);
    return c >= buf_.data() && c < buf_.data() + buf_.size();
  }

 private:
  platform::LargeBuffer buf_;
  size_t used_ = 0;
};

// The allocator of point lists: from its arena while there is room, else from the heap.
// A default one (and the copy of any list) uses the heap only. Freeing arena memory does
// nothing; the arena goes when its last list does.
template <typename T>
class PointAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  PointAllocator() = default;
  explicit PointAllocator(std::shared_ptr<PointArena> arena) : arena_(std::move(arena)) {}
  template <typename U>
  PointAllocator(const PointAllocator<U>& o) : arena_(o.arena()) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if (arena_) {
      if (void* p = arena_->Take(n * sizeof(T))) return static_cast<T*>(p);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (arena_ && arena_->Owns(p)) return;
    std::allocator<T>().deallocate(p, n);
  }
  // A copied list is a list of its own, on the heap.
  PointAllocator select_on_container_copy_construction() const { return PointAllocator(); }

  const std::shared_ptr<PointArena>& arena() const { return arena_; }
  template <typename U>
  friend bool operator==(const PointAllocator& a, const PointAllocator<U>& b) {
    return a.arena_ == b.arena();
  }

 private:
  std::shared_ptr<PointArena> arena_;
};

using PointList = std::vector<MetricPoint, PointAllocator<MetricPoint>>;

// The points of one metric within one minute.
struct MetricSeries {
  std::string name;
  uint32_t start_ts = 0;  // Unix seconds, a multiple of 60
  PointList points;       // in time order; may be empty

  friend bool operator==(const MetricSeries&, const MetricSeries&) = default;
};

// The series of one host. Never empty in what buildSeries produces.
struct HostMetrics {
  uint64_t host = 0;
  std::vector<MetricSeries> metrics;

  friend bool operator==(const HostMetrics&, const HostMetrics&) = default;
};

// A payload: what one request carries.
using Payload = std::vector<HostMetrics>;

// The limit of series per payload: 120000 at start; the sender halves it after HTTP 413
// answers down to kMinMetricsPerPayload. Written by the sender, read by the dispatcher.
inline constexpr int64_t kInitialMetricsPerPayload = 120000;
inline constexpr int64_t kMinMetricsPerPayload = 7500;
extern std::atomic<int64_t> maxMetricsPerPayload;

// A JSON text in a buffer of its own, so that large payloads go to the compressor without
// a copy.
class JsonText {
 public:
  JsonText(platform::LargeBuffer data, size_t size) : data_(std::move(data)), size_(size) {}
  std::string_view view() const { return {data_.data(), size_}; }

 private:
  platform::LargeBuffer data_;
  size_t size_;
};

// The JSON array of `payload`. A non-finite value fails with the writer's error
// ("json: unsupported value: +Inf").
absl::StatusOr<JsonText> EncodeSeriesJson(const std::vector<HostMetrics>& payload);

// An upper bound on the size of the JSON array of `payload`.
size_t SeriesJsonBound(const std::vector<HostMetrics>& payload);

// Writes the same bytes as EncodeSeriesJson, handing them to `sink` in pieces instead of
// holding the whole text: each piece is at most `piece_bytes` long (a single series that
// is longer goes whole in a piece of its own), ends where a host or a series ends, and a
// payload whose SeriesJsonBound is at most `piece_bytes` is one piece. Returns the sink's
// first error, or the writer's error for a value JSON cannot hold (pieces before it may
// have been handed over).
absl::Status StreamSeriesJson(const std::vector<HostMetrics>& payload, size_t piece_bytes,
                              const std::function<absl::Status(std::string_view)>& sink);

// Appends the JSON array of `payload` to *out; on error *out is unchanged.
absl::Status AppendSeriesJson(std::string* out, const std::vector<HostMetrics>& payload);

// The JSON array of `payload`.
absl::StatusOr<std::string> MarshalSeries(const std::vector<HostMetrics>& payload);

// Reads a JSON array of host metrics (the form above; null reads as an empty list, unknown
// members are ignored). Returns InvalidArgument for malformed JSON or values of the wrong
// kind or range.
absl::StatusOr<std::vector<HostMetrics>> UnmarshalSeries(std::string_view json);

// The number of series in `payload`.
size_t CountSeries(const std::vector<HostMetrics>& payload);

}  // namespace rz::series

#endif  // RZ_SERIES_SERIES_H_
