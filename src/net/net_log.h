// Logging of the network layer: lines go to one rz::Logger, the process log unless a test
// hands in its own with SetLogger. The helpers test the level before they format.
#ifndef RZ_NET_NET_LOG_H_
#define RZ_NET_NET_LOG_H_

#include <string>

#include "absl/strings/str_format.h"
#include "core/logger.h"

namespace rz::net {

// Replaces the logger of the network layer; nullptr restores the process log. The logger
// is borrowed: it must stay alive until it is replaced. Safe from any thread.
void SetLogger(rz::Logger* logger);

// The logger in use.
rz::Logger& NetLogger();

template <typename... Args>
void Debugf(const absl::FormatSpec<Args...>& f, const Args&... args) {
  NetLogger().Logf(LogLevel::kDebug, f, args...);
}
template <typename... Args>
void Infof(const absl::FormatSpec<Args...>& f, const Args&... args) {
  NetLogger().Logf(LogLevel::kInfo, f, args...);
}
template <typename... Args>
void Warnf(const absl::FormatSpec<Args...>& f, const Args&... args) {
  NetLogger().Logf(LogLevel::kWarn, f, args...);
}
template <typename... Args>
void Debugln(const Args&... args) {
  NetLogger().Logln(LogLevel::kDebug, args...);
}
template <typename... Args>
void Infoln(const Args&... args) {
  NetLogger().Logln(LogLevel::kInfo, args...);
}

}  // namespace rz::net

#endif  // RZ_NET_NET_LOG_H_
