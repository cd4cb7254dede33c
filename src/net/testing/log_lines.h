// Collects the network layer's log lines while it is alive, for tests that check what was
// logged (a CaptureLogger installed as the network layer's logger).
//
//   net::testing::LogLines log;
//   ... dial, request ...
//   EXPECT_EQ(log.Matching("timeout").size(), 1u);
//   EXPECT_TRUE(log.At(LogLevel::kWarn).empty());
#ifndef RZ_NET_TESTING_LOG_LINES_H_
#define RZ_NET_TESTING_LOG_LINES_H_

#include "core/testing/capture_logger.h"
#include "net/net_log.h"

namespace rz::net::testing {

class LogLines final : public rz::testing::CaptureLogger {
 public:
  LogLines() { SetLogger(this); }
  ~LogLines() override { SetLogger(nullptr); }
};

}  // namespace rz::net::testing

#endif  // RZ_NET_TESTING_LOG_LINES_H_
