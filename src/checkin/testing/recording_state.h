// A task state for tests that records every report, for a task driven in-process on a fake
// clock, and lets the test wait for them.
//
//   rz::checkin::testing::RecordingState state;
//   std::thread t([&] { task.Run(state); });
//   ASSERT_TRUE(state.WaitFor(2));
//   EXPECT_THAT(state.Reports(), ElementsAre("CondOk:true", "Warn:slow"));
//   EXPECT_EQ(state.Get(), "Warn");
#ifndef RZ_CHECKIN_TESTING_RECORDING_STATE_H_
#define RZ_CHECKIN_TESTING_RECORDING_STATE_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checkin/state.h"

namespace rz::checkin::testing {

class RecordingState final : public State {
 public:
  explicit RecordingState(std::string name = "test") : name_(std::move(name)) {}

  void CondOk(bool ok) override { Add(ok ? "CondOk:true" : "CondOk:false", ok ? "OK" : "Error"); }
  void Error(std::string_view event) override { Add("Error:" + std::string(event), "Error"); }
  void Exit() override { Add("Exit", "Exited"); }
  // The status word of the last report; "Started" before the first.
  std::string Get() override {
    std::lock_guard<std::mutex> l(mu_);
    return reports_.empty() ? "Started" : reports_.back().status;
  }
  std::string Name() override { return name_; }
  void Ok() override { Add("OK", "OK"); }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(std::string_view event) override {
    Add("Unfinished:" + std::string(event), "Unfinished");
  }
  void Warn(std::string_view event) override { Add("Warn:" + std::string(event), "Warn"); }

  // Every report as a word with its argument, in order: "OK", "CondOk:true",
  // "CondOk:false", "Error:<event>", "Warn:<event>", "Unfinished:<event>", "Exit".
  std::vector<std::string> Reports() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& r : reports_) out.push_back(r.word);
    return out;
  }
  // The status word each report leaves ("OK", "Warn", "Error", "Unfinished", "Exited"), in
  // order.
  std::vector<std::string> Statuses() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& r : reports_) out.push_back(r.status);
    return out;
  }
  // Waits until at least `n` reports were made; false after `limit`.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return reports_.size() >= n; });
  }

 private:
  struct Report {
    std::string word;
    std::string status;
  };
  void Add(std::string word, std::string status) {
    std::lock_guard<std::mutex> l(mu_);
    reports_.push_back({std::move(word), std::move(status)});
    cv_.notify_all();
  }

  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

}  // namespace rz::checkin::testing

#endif  // RZ_CHECKIN_TESTING_RECORDING_STATE_H_
