// The start-up configuration of the agent, up to the checks that need no network: parse
// every source, answer the report options, check the required options, size the backlog
// and limit the agent to one computing task at a time.
#ifndef RZ_AGENT_OPTIONS_STARTUP_H_
#define RZ_AGENT_OPTIONS_STARTUP_H_

#include "agent/options/options.h"
#include "config/config.h"

namespace rz::options {

// Runs the start-up configuration on the main thread before any other thread starts.
// Ends the process on every failure (a FATAL line on standard error and the exit code:
// 1 for a parse error or a zero host-id, 3 for a missing api-token) and after the
// version, build-version, help, help-json, help-secret and license answers (exit code 0).
// Returns with `cfg` parsed, `opts` filled, the process-wide backlog record created
// (length backlog, capacity backlog + backlog-extra; a warning when the capacity is below
// kMinBacklogCapacity) and the process kept to one processor. The network set-up, the API
// client, the configuration fetch and the log file come after it.
void ConfigInit(config::Config& cfg, Options& opts, int argc, const char* const* argv);

// The backlog capacity the options ask for: backlog + backlog-extra.
int64_t BacklogCapacity(const Options& opts);

}  // namespace rz::options

#endif  // RZ_AGENT_OPTIONS_STARTUP_H_
