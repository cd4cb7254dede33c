// The system log.
#ifndef RZ_PLATFORM_SYSLOG_H_
#define RZ_PLATFORM_SYSLOG_H_

#include <string_view>

namespace rz::platform {

enum class SyslogSeverity { kCrit, kErr, kWarning, kInfo, kDebug };

// Whether this platform has a system log.
bool SyslogSupported();

// Connects to the system log with the program's name as identity, the process id in every
// message and the facility daemon. Safe to call more than once.
void OpenSyslog();

// Sends one message (without line end) at `severity`. Thread-safe; messages are dropped
// when no system log daemon listens.
void WriteSyslog(SyslogSeverity severity, std::string_view message);

}  // namespace rz::platform

#endif  // RZ_PLATFORM_SYSLOG_H_
