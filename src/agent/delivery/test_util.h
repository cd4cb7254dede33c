// Test doubles shared by the delivery tests: a recording task state, a recording archiver,
// the captured process log and small builders of series.
#ifndef RZ_AGENT_DELIVERY_TEST_UTIL_H_
#define RZ_AGENT_DELIVERY_TEST_UTIL_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/delivery/archive.h"
#include "checkin/state.h"
#include "log/log.h"
#include "series/series.h"

namespace rz::delivery::testing {

inline constexpr auto kWait = std::chrono::seconds(20);

// Records every report as a word: "OK", "Error:<event>", "CondOk:true", "CondOk:false".
class RecordingState final : public checkin::State {
 public:
  void CondOk(bool ok) override { Add(ok ? "CondOk:true" : "CondOk:false"); }
  void Error(std::string_view event) override { Add("Error:" + std::string(event)); }
  void Exit() override { Add("Exit"); }
  std::string Get() override { return ""; }
  std::string Name() override { return "test"; }
  void Ok() override { Add("OK"); }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(std::string_view) override {}
  void Warn(std::string_view event) override { Add("Warn:" + std::string(event)); }

  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> l(mu_);
    return reports_;
  }
  // Waits until at least `n` reports were made; false after kWait.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kWait, [&] { return reports_.size() >= n; });
  }

 private:
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    reports_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
};

// An archiver that keeps what it is given.
class RecordingArchiver {
 public:
  struct Call {
    std::vector<series::HostMetrics> list;
    std::string label;
  };

  Archiver AsArchiver() {
    return [this](std::vector<series::HostMetrics> list, std::string label) {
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

// Collects the lines of the logging facility while it lives (level DEBUG), as
// "LEVEL message" without the date, time and process id.
class CapturedLog {
 public:
  CapturedLog() {
    log::SetLevel(6);
    log::SetDestination(std::make_unique<Capture>(this));
  }
  ~CapturedLog() {
    log::SetDestination(log::FdDestination(2));
    log::SetLevel(4);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // The lines that contain `needle`.
  std::vector<std::string> Matching(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& s : Lines()) {
      if (s.find(needle) != std::string::npos) out.push_back(s);
    }
    return out;
  }
  // Waits until `n` lines contain `needle`; false after kWait.
  bool WaitFor(std::string_view needle, size_t n = 1) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kWait, [&] {
      size_t c = 0;
      for (auto& s : lines_) c += s.find(needle) != std::string::npos;
      return c >= n;
    });
  }

 private:
  struct Capture : log::Destination {
    explicit Capture(CapturedLog* to) : to(to) {}
    absl::Status Write(log::LogLevel level, std::string_view line) override {
      // "2024/03/15 13:42:07 [TAG] pid[N] text\n" -> "TAG text"
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      size_t open = s.find('[');
      size_t close = s.find("] ", open);
      std::string tag = s.substr(open + 1, close - open - 1);
      std::string rest = s.substr(close + 2);
      if (rest.rfind("pid[", 0) == 0) rest = rest.substr(rest.find("] ") + 2);
      std::lock_guard<std::mutex> l(to->mu_);
      to->lines_.push_back(tag + " " + rest);
      to->cv_.notify_all();
      (void)level;
      return absl::OkStatus();
    }
    CapturedLog* to;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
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
