/*
 * Passes messages to syslog(3), with the connection's identity set once per process.
 */
#include "platform/syslog.h"

#include <errno.h>
#include <syslog.h>

#include <mutex>

namespace rz::platform {

bool SyslogSupported() { return true; }

void OpenSyslog() {
  static std::once_flag once;
  // program_invocation_short_name lives as long as the process, as openlog requires.
  std::call_once(once, [] { ::openlog(program_invocation_short_name, LOG_PID, LOG_DAEMON); });
}

// The message is an argument, not the format, so percent signs in it stay literal, and its
// explicit length means no terminator is needed. The facility goes with each message, whether or
// not OpenSyslog ran.
void WriteSyslog(SyslogSeverity severity, std::string_view message) {
  int priority = LOG_INFO;
  switch (severity) {
    case SyslogSeverity::kCrit:
      priority = LOG_CRIT;
      break;
    case SyslogSeverity::kErr:
      priority = LOG_ERR;
      break;
    case SyslogSeverity::kWarning:
      priority = LOG_WARNING;
      break;
    case SyslogSeverity::kInfo:
      priority = LOG_INFO;
      break;
    case SyslogSeverity::kDebug:
      priority = LOG_DEBUG;
      break;
  }
  ::syslog(LOG_DAEMON | priority, "%.*s", static_cast<int>(message.size()), message.data());
}

}  // namespace rz::platform
