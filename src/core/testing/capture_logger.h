// A Logger for tests that keeps every line with its level, from any thread, and lets a test
// wait for lines to appear. log/testing/captured_log.h points the process log at one.
//
//   rz::testing::CaptureLogger log;
//   server->ReceiveMessages(queue, &log);        // on another thread
//   EXPECT_THAT(log.WaitFor(2), Contains(HasSubstr("unable to decode line")));
//   EXPECT_EQ(log.Matching(LogLevel::kWarn, "checkin timeout for").size(), 1u);
#ifndef RZ_CORE_TESTING_CAPTURE_LOGGER_H_
#define RZ_CORE_TESTING_CAPTURE_LOGGER_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logger.h"

namespace rz::testing {

class CaptureLogger : public Logger {
 public:
  CaptureLogger() = default;
  CaptureLogger(const CaptureLogger&) = delete;
  CaptureLogger& operator=(const CaptureLogger&) = delete;

  // A line without a level (Printf, Println) is kept as INFO.
  void Output(std::string message) override { OutputAt(LogLevel::kInfo, std::move(message)); }
  // Keeps `message` without its line end.
  void OutputAt(LogLevel level, std::string message) override {
    if (!message.empty() && message.back() == '\n') message.pop_back();
    Keep(level, std::move(message));
  }

  // The lines once there are at least n, or whatever is there after `limit`.
  std::vector<std::string> WaitFor(size_t n,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, limit, [&] { return lines_.size() >= n; });
    return TextsLocked();
  }

  // Every line, in order.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return TextsLocked();
  }
  std::vector<std::string> All() const { return Lines(); }

  // The lines of `level` that contain `needle`, in order.
  std::vector<std::string> Matching(LogLevel level, std::string_view needle = "") const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& [lv, line] : lines_) {
      if (lv == level && line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // Waits until at least `n` lines of `level` contain `needle`; false after `limit`.
  bool WaitForMatching(LogLevel level, std::string_view needle, size_t n = 1,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] {
      size_t found = 0;
      for (const auto& [lv, line] : lines_) {
        found += lv == level && line.find(needle) != std::string::npos;
      }
      return found >= n;
    });
  }

  // Waits until at least `n` lines, at any level, contain `needle`; false after `limit`.
  bool WaitForMatching(std::string_view needle, size_t n = 1,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] {
      size_t found = 0;
      for (const auto& [lv, line] : lines_) found += line.find(needle) != std::string::npos;
      return found >= n;
    });
  }

  // The lines that contain `needle`, at any level, in order.
  std::vector<std::string> Matching(std::string_view needle) const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& [lv, line] : lines_) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // The level of the first line equal to `line`; nullopt when no such line was logged.
  std::optional<LogLevel> LevelOf(std::string_view line) const {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [lv, text] : lines_) {
      if (text == line) return lv;
    }
    return std::nullopt;
  }
  // The level of every line, in order.
  std::vector<LogLevel> Levels() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<LogLevel> out;
    for (const auto& [lv, line] : lines_) out.push_back(lv);
    return out;
  }
  // Forgets the lines kept so far.
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }
  // The lines of `level`, in order.
  std::vector<std::string> At(LogLevel level) const { return Matching(level, ""); }

  // How many lines contain `part`.
  int Count(std::string_view part) const {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& [lv, line] : lines_) n += line.find(part) != std::string::npos;
    return n;
  }

 protected:
  // Keeps `line` as it is.
  void Keep(LogLevel level, std::string line) {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(level, std::move(line));
    cv_.notify_all();
  }

 private:
  std::vector<std::string> TextsLocked() const {
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (const auto& [lv, line] : lines_) out.push_back(line);
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

}  // namespace rz::testing

#endif  // RZ_CORE_TESTING_CAPTURE_LOGGER_H_
