// Logging of the network layer and the API client.
//
// Lines go to the process log by level. A test can take the lines over with
// SetLogCapture to look at what was logged.
#ifndef RZ_NET_NET_LOG_H_
#define RZ_NET_NET_LOG_H_

#include <functional>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace rz::xnet {

enum class LogLevel { kWarn = 3, kInfo = 4, kDebug = 6 };

// Replaces the destination of this module's log lines (nullptr restores the process log).
using LogCapture = std::function<void(LogLevel, const std::string&)>;
void SetLogCapture(LogCapture capture);

namespace log_internal {
void Emit(LogLevel level, std::string line);

template <typename... Args>
std::string Join(const Args&... args) {
  std::string s;
  bool first = true;
  ((s.append(first ? "" : " "), absl::StrAppend(&s, args), first = false), ...);
  return s;
}
}  // namespace log_internal

template <typename... Args>
void Debugf(const absl::FormatSpec<Args...>& f, const Args&... args) {
  log_internal::Emit(LogLevel::kDebug, absl::StrFormat(f, args...));
}
template <typename... Args>
void Infof(const absl::FormatSpec<Args...>& f, const Args&... args) {
  log_internal::Emit(LogLevel::kInfo, absl::StrFormat(f, args...));
}
template <typename... Args>
void Warnf(const absl::FormatSpec<Args...>& f, const Args&... args) {
  log_internal::Emit(LogLevel::kWarn, absl::StrFormat(f, args...));
}
template <typename... Args>
void Debugln(const Args&... args) {
  log_internal::Emit(LogLevel::kDebug, log_internal::Join(args...));
}
template <typename... Args>
void Infoln(const Args&... args) {
  log_internal::Emit(LogLevel::kInfo, log_internal::Join(args...));
}

}  // namespace rz::xnet

#endif  // RZ_NET_NET_LOG_H_
