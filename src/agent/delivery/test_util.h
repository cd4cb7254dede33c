// Test doubles shared by the delivery tests: a recording archiver and small builders of
// series. (The recording task state is checkin/testing/recording_state.h, the captured
// process log log/testing/captured_log.h.)
#ifndef RZ_AGENT_DELIVERY_TEST_UTIL_H_
#define RZ_AGENT_DELIVERY_TEST_UTIL_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/delivery/archive.h"
#include "series/series.h"

namespace rz::delivery::testing {

inline constexpr auto kWait = std::chrono::seconds(20);

// An archiver that keeps what it is given.
class RecordingArchiver {
 public:
  struct Call {
    std::vector<series::HostMetrics> list;
    std::string label;
  };

  Archiver AsArchiver() {
    return [this](const UnitSeries& series, std::string label) {
      std::vector<series::HostMetrics> list = series();
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back({std::move(list), std::move(label)});
      cv_.notify_all();
    };
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kWait, [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// `n` series of `host`, all starting at `start` (a multiple of 60), named prefix0..prefixN-1.
inline series::HostMetrics Entry(uint64_t host, int n, uint32_t start = 1700000040,
                                 const std::string& prefix = "m") {
  series::HostMetrics h{host, {}};
  for (int i = 0; i < n; ++i) {
    h.metrics.push_back(series::MetricSeries{prefix + std::to_string(i), start, {{1, 1.5 + i}}});
  }
  return h;
}

// Sets maxMetricsPerPayload for one test and puts the start value back.
class PayloadLimit {
 public:
  explicit PayloadLimit(int64_t v) { series::maxMetricsPerPayload.store(v); }
  ~PayloadLimit() { series::maxMetricsPerPayload.store(series::kInitialMetricsPerPayload); }
};

}  // namespace rz::delivery::testing

#endif  // RZ_AGENT_DELIVERY_TEST_UTIL_H_
