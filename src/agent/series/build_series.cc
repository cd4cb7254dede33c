#include "agent/series/build_series.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "log/log.h"

namespace rz::series {

std::vector<Payload> buildSeries(const telemetry::ObservationMatrix& matrix, int max_query_metrics,
                                 const QueryTree& tree) {
  absl::flat_hash_map<uint64_t, std::vector<MetricSeries>> by_host;
  const auto add = [&by_host](const telemetry::ObservationKey& key,
                              const std::vector<telemetry::DataPoint>& points) {
    if (points.empty()) {
      log::Debugln("zero-length vector arrived for", key.name, "at host", key.host);
      return;
    }
    const uint32_t t0 = points.front().timestamp.seconds();
    MetricSeries s{key.name, t0 - t0 % 60, {}};
    s.points.reserve(std::max<size_t>(60, points.size()));
    for (const telemetry::DataPoint& p : points) {
      // Only finite values above 0: the JSON writer refuses infinity, and one refused value
      // would cost the whole work unit.
      if (p.value > 0 && std::isfinite(p.value)) {
        s.points.push_back({p.timestamp.seconds() - s.start_ts, p.value});
      }
    }
    by_host[key.host].push_back(std::move(s));
  };
  if (max_query_metrics > 0) {
    static const std::vector<telemetry::DataPoint> kNone;
    for (const telemetry::ObservationKey& key : FilterTop(matrix, tree, max_query_metrics)) {
      const std::vector<telemetry::DataPoint>* points = matrix.FindPoints(key);
      add(key, points != nullptr ? *points : kNone);
    }
  } else {
    matrix.ForEachVector(add);
  }

  std::vector<std::pair<uint64_t, std::vector<MetricSeries>>> hosts(
      std::make_move_iterator(by_host.begin()), std::make_move_iterator(by_host.end()));
  std::sort(hosts.begin(), hosts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<Payload> payloads;
  int64_t room = 0;
  for (auto& [host, list] : hosts) {
    std::sort(list.begin(), list.end(), [](const MetricSeries& a, const MetricSeries& b) {
      if (a.name != b.name) return a.name < b.name;
      return a.start_ts < b.start_ts;
    });
    size_t next = 0;  // first series of `list` not yet placed
    while (next < list.size()) {
      if (room == 0) {
        // A limit below 1 would never make room; the sender keeps it at 7500 or more.
        room = std::max<int64_t>(1, maxMetricsPerPayload.load());
        payloads.emplace_back();
      }
      const size_t left = list.size() - next;
      const size_t take = std::min<size_t>(left, static_cast<size_t>(room));
      HostMetrics hm{host, {}};
      hm.metrics.assign(
          std::make_move_iterator(list.begin() + static_cast<ptrdiff_t>(next)),
          std::make_move_iterator(list.begin() + static_cast<ptrdiff_t>(next + take)));
      payloads.back().push_back(std::move(hm));
      next += take;
      room = static_cast<size_t>(room) < left ? 0 : room - static_cast<int64_t>(take);
    }
  }
  return payloads;
}

}  // namespace rz::series
