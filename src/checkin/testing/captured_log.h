// Collects the lines of the process log while it lives (tests of one thread at a time).
//
//   checkin::testing::CapturedLog log(6);   // level DEBUG
//   ...
//   EXPECT_EQ(log.Matching(log::LogLevel::kWarn, "checkin timeout for").size(), 1u);
#ifndef RZ_CHECKIN_TESTING_CAPTURED_LOG_H_
#define RZ_CHECKIN_TESTING_CAPTURED_LOG_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "log/log.h"

namespace rz::checkin::testing {

class CapturedLog {
 public:
  explicit CapturedLog(int level = 4) {
    log::SetLevel(level);
    log::SetDestination(std::make_unique<Capture>(this));
  }
  ~CapturedLog() {
    log::SetDestination(log::FdDestination(2));
    log::SetLevel(4);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // The message part of the lines of `level` that contain `needle` (everything after the
  // tag and process id, without the line end), in order.
  std::vector<std::string> Matching(log::LogLevel level, std::string_view needle = "") const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& [lv, line] : lines_) {
      if (lv == level && line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Every line, whole, in order.
  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& [lv, line] : lines_) out.push_back(line);
    return out;
  }

 private:
  struct Capture : log::Destination {
    explicit Capture(CapturedLog* to) : to(to) {}
    absl::Status Write(log::LogLevel level, std::string_view line) override {
      // "YYYY/MM/DD hh:mm:ss [TAG] pid[N] text\n": keep the text.
      std::string_view text = line;
      if (size_t tag = text.find("] "); tag != std::string_view::npos) text.remove_prefix(tag + 2);
      if (text.starts_with("pid[")) {
        if (size_t end = text.find("] "); end != std::string_view::npos) {
          text.remove_prefix(end + 2);
        }
      }
      if (text.ends_with('\n')) text.remove_suffix(1);
      std::lock_guard<std::mutex> l(to->mu_);
      to->lines_.emplace_back(level, std::string(text));
      return absl::OkStatus();
    }
    CapturedLog* to;
  };

  mutable std::mutex mu_;
  std::vector<std::pair<log::LogLevel, std::string>> lines_;
};

}  // namespace rz::checkin::testing

#endif  // RZ_CHECKIN_TESTING_CAPTURED_LOG_H_
