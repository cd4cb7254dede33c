// Collects the lines of the process log while it lives: sets the level, points the log at a
// CaptureLogger and keeps each line with its level, in one of three forms (Form below).
// Restores stderr and level INFO when destroyed. One at a time per process.
//
//   rz::testing::CapturedLog log(6);   // level DEBUG
//   ...
//   EXPECT_EQ(log.Matching(log::LogLevel::kWarn, "checkin timeout for").size(), 1u);
//
//   rz::testing::CapturedLog whole(4, rz::testing::CapturedLog::Form::kWhole);
//   ...
//   EXPECT_THAT(whole.Lines()[0], EndsWith("] backlog: resizing from 5 to 12\n"));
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
  // How a line "YYYY/MM/DD hh:mm:ss [TAG] pid[N] text\n" is kept.
  enum class Form {
    kText,        // "text": after the tag and the process id, without the line end
    kTagAndText,  // "TAG text": the tag's word, then the text, without the line end
    kWhole,       // the line as written: date, time, tag, process id, text and line end
  };

  explicit CapturedLog(int level = 4, Form form = Form::kText) {
    log::SetLevel(level);
    log::SetDestination(std::make_unique<Capture>(this, form));
  }
  ~CapturedLog() override {
    log::SetDestination(log::FdDestination(2));
    log::SetLevel(4);
  }

 private:
  struct Capture : log::Destination {
    Capture(CapturedLog* to, Form form) : to(to), form(form) {}
    absl::Status Write(log::LogLevel level, std::string_view line) override {
      if (form == Form::kWhole) {
        to->Keep(level, std::string(line));
        return absl::OkStatus();
      }
      std::string_view text = line;
      std::string_view tag;
      if (size_t open = text.find('['), close = text.find("] ");
          open != std::string_view::npos && close != std::string_view::npos && open < close) {
        tag = text.substr(open + 1, close - open - 1);
        text.remove_prefix(close + 2);
      }
      if (text.starts_with("pid[")) {
        if (size_t end = text.find("] "); end != std::string_view::npos) {
          text.remove_prefix(end + 2);
        }
      }
      if (form == Form::kTagAndText) {
        to->OutputAt(level, std::string(tag) + " " + std::string(text));
      } else {
        to->OutputAt(level, std::string(text));
      }
      return absl::OkStatus();
    }
    CapturedLog* to;
    Form form;
  };
};

}  // namespace rz::testing

#endif  // RZ_LOG_TESTING_CAPTURED_LOG_H_
