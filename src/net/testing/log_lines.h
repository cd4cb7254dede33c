// Collects the network layer's log lines while it is alive, for tests that check what was
// logged.
//
//   net::testing::LogLines log;
//   ... dial, request ...
//   EXPECT_EQ(log.Matching("timeout").size(), 1u);
//   EXPECT_TRUE(log.At(LogLevel::kWarn).empty());
#ifndef RZ_NET_TESTING_LOG_LINES_H_
#define RZ_NET_TESTING_LOG_LINES_H_

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "net/net_log.h"

namespace rz::net::testing {

class LogLines final : public rz::Logger {
 public:
  LogLines() { SetLogger(this); }
  ~LogLines() override { SetLogger(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  void Output(std::string message) override { OutputAt(LogLevel::kInfo, std::move(message)); }
  void OutputAt(LogLevel level, std::string message) override {
    if (!message.empty() && message.back() == '\n') message.pop_back();
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back({level, std::move(message)});
  }

  // The lines logged at `level`, in order (without line ends).
  std::vector<std::string> At(LogLevel level) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& [lv, s] : lines_) {
      if (lv == level) out.push_back(s);
    }
    return out;
  }

  // The lines that contain `needle`, at any level, in order.
  std::vector<std::string> Matching(std::string_view needle) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& [lv, s] : lines_) {
      if (s.find(needle) != std::string::npos) out.push_back(s);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

}  // namespace rz::net::testing

#endif  // RZ_NET_TESTING_LOG_LINES_H_
