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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/memory.h"

namespace rz::series {

// One point: seconds since the series' start and the value.
struct MetricPoint {
  uint32_t x = 0;
  double y = 0;

  friend bool operator==(const MetricPoint&, const MetricPoint&) = default;
};

// The points of one metric within one minute.
struct MetricSeries {
  std::string name;
  uint32_t start_ts = 0;            // Unix seconds, a multiple of 60
  std::vector<MetricPoint> points;  // in time order; may be empty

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
