// The start-up configuration of the agent: parse every source, answer the report options,
// check the required options, size the backlog, limit the agent to one computing task at a
// time, set up the network and the API client, fetch the API's configuration and switch
// logging to its destination.
#ifndef RZ_AGENT_OPTIONS_STARTUP_H_
#define RZ_AGENT_OPTIONS_STARTUP_H_

#include <cstdint>
#include <memory>
#include <string>

#include "agent/options/options.h"
#include "api/client.h"
#include "config/config.h"

namespace rz::options {

// What the start-up configuration leaves for the lifecycle besides the options.
struct Startup {
  std::shared_ptr<api::Client> client;  // the one API client
  uint32_t flush_delay = 5;             // snapshot-backoff, in seconds
};

// Runs the start-up configuration on the main thread before any other thread starts.
// Ends the process on every failure (a FATAL line and the exit code: 1 for a parse error,
// a zero host-id, a log file that cannot be opened or a bad log-type; 3 for a missing
// api-token; 4 when the network set-up fails; 7 when the configuration fetch fails) and
// after the version, build-version, help, help-json, help-secret and license answers (exit
// code 0). Returns with `cfg` parsed (the API's values applied with source "api" where no
// other source set the option), `opts` filled, the process-wide backlog record created
// (length backlog, capacity backlog + backlog-extra; a warning when the capacity is below
// kMinBacklogCapacity), the process kept to one processor, the transport installed, the API
// client made, and the log going to its destination at its level. Until the log switch
// every line, fatal ones included, goes to standard error.
Startup ConfigInit(config::Config& cfg, Options& opts, int argc, const char* const* argv);

// The log file of the "file" log type: `log_dir` joined with `name` + ".log".
std::string LogFilePath(const std::string& log_dir, const std::string& name);

// True when the environment variable "__HV_SUPERVISOR" is set and not empty: the agent
// runs under a supervisor process. The first call logs "IsSupervisorChild %v" at DEBUG.
bool IsSupervisorChild();

// The backlog capacity the options ask for: backlog + backlog-extra.
int64_t BacklogCapacity(const Options& opts);

}  // namespace rz::options

#endif  // RZ_AGENT_OPTIONS_STARTUP_H_
