#include "net/net_log.h"

#include <mutex>

#include "log/log.h"

namespace rz::xnet {
namespace {
std::mutex capture_mu;
LogCapture& Capture() {
  static LogCapture* c = new LogCapture();
  return *c;
}
}  // namespace

void SetLogCapture(LogCapture capture) {
  std::lock_guard<std::mutex> l(capture_mu);
  Capture() = std::move(capture);
}

namespace log_internal {
void Emit(LogLevel level, std::string line) {
  {
    std::lock_guard<std::mutex> l(capture_mu);
    if (Capture()) {
      Capture()(level, line);
      return;
    }
  }
  switch (level) {
    case LogLevel::kDebug:
      rz::log::Debugf("%s", line);
      break;
    case LogLevel::kInfo:
      rz::log::Printf("%s", line);
      break;
    case LogLevel::kWarn:
      rz::log::Warnf("%s", line);
      break;
  }
}
}  // namespace log_internal

}  // namespace rz::xnet
