// A Logger for tests that keeps every line, from any thread, and lets a test wait for lines
// to appear.
//
//   rz::testing::CaptureLogger log;
//   server->ReceiveMessages(queue, &log);        // on another thread
//   EXPECT_THAT(log.WaitFor(2), Contains(HasSubstr("unable to decode line")));
#ifndef RZ_CORE_TESTING_CAPTURE_LOGGER_H_
#define RZ_CORE_TESTING_CAPTURE_LOGGER_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"

namespace rz::testing {

class CaptureLogger final : public Logger {
 public:
  void Output(std::string message) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    lines_.push_back(std::move(message));
    cv_.notify_all();
  }

  // The lines once there are at least n, or whatever is there after `limit`.
  std::vector<std::string> WaitFor(size_t n,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, limit, [&] { return lines_.size() >= n; });
    return lines_;
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

  // How many lines contain `part`.
  int Count(std::string_view part) {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const std::string& s : lines_) n += s.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace rz::testing

#endif  // RZ_CORE_TESTING_CAPTURE_LOGGER_H_
