// Collects the lines of the process log while it lives: sets the level, points the log at a
// CaptureLogger and keeps each line's message (after the tag and process id, without the
// line end). Restores stderr and level INFO when destroyed. One at a time per process.
//
//   rz::testing::CapturedLog log(6);   // level DEBUG
//   ...
//   EXPECT_EQ(log.Matching(log::LogLevel::kWarn, "checkin timeout for").size(), 1u);
#ifndef RZ_LOG_TESTING_CAPTURED_LOG_H_
#define RZ_LOG_TESTING_CAPTURED_LOG_H_

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "core/testing/capture_logger.h"
#include "log/log.h"

namespace rz::testing {

class CapturedLog : public CaptureLogger {
 public:
  explicit CapturedLog(int level = 4) {
    log::SetLevel(level);
    log::SetDestination(std::make_unique<Capture>(this));
  }
  ~CapturedLog() override {
    log::SetDestination(log::FdDestination(2));
    log::SetLevel(4);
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
      to->OutputAt(level, std::string(text));
      return absl::OkStatus();
    }
    CapturedLog* to;
  };
};

}  // namespace rz::testing

#endif  // RZ_LOG_TESTING_CAPTURED_LOG_H_
