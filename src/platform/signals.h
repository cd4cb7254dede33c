// Delivery of the termination signals (SIGINT, SIGTERM) to the program instead of the
// default end of the process.
//
//   platform::NotifyTerminationSignals([&](int sig) { queue.TrySend(std::move(sig)); });
//   ... platform::SignalName(sig)   // "interrupt", "terminated"
#ifndef RZ_PLATFORM_SIGNALS_H_
#define RZ_PLATFORM_SIGNALS_H_

#include <functional>
#include <string>

#include "absl/status/status.h"

namespace rz::platform {

// From now on SIGINT and SIGTERM no longer end the process: each one received is handed
// to `deliver`, called on a thread of its own (one call at a time, in order of arrival).
// Until this is called, the signals keep their default action. Call it once per process;
// later calls return FailedPrecondition.
absl::Status NotifyTerminationSignals(std::function<void(int)> deliver);

// The signal's name as the agent logs it: "interrupt" (SIGINT), "terminated" (SIGTERM),
// "hangup", ...; "signal N" for others.
std::string SignalName(int sig);

}  // namespace rz::platform

#endif  // RZ_PLATFORM_SIGNALS_H_
