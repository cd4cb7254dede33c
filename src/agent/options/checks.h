// Checks of option values that their kinds alone cannot make: the ranges of the numeric
// options, the options that only the local sources may set, and the settings that send the
// API token or the metrics without TLS protection.
//
// A value out of range from the command line, the environment, a configuration file or the
// parameter store ends the start (CheckRanges, exit code 1):
//   invalid value "42" for option compression-level (set by cmdline): must be between -2 and 9
// The API's configuration cannot end the start of every agent at once, nor move its files or
// listeners: its out-of-range values, its values for the local-only options and a log-type
// the start would refuse are dropped with a WARN, and the earlier value stands (RefuseFromApi).
#ifndef RZ_AGENT_OPTIONS_CHECKS_H_
#define RZ_AGENT_OPTIONS_CHECKS_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "agent/options/options.h"
#include "config/config.h"

namespace rz::options {

// Checks `text`, a value of option `name` as a source gives it or as the option prints it,
// against the option's range. OK for an option without a range, and for a text that the
// option's kind cannot read (the kind's parser reports that). Otherwise InvalidArgument with
// the range: "must be between -2 and 9".
//
//   option              range                why
//   compression-level   -2 .. 9              the compressor's levels
//   backlog             1 .. 1000000         units the pending list holds
//   backlog-extra       0 .. 1000000
//   log-max-size        0 .. 9223372036854   megabytes: the size in bytes must fit 64 bits
//   log-max-backups     0 .. 2147483647
//   max-query-metrics   32-bit signed
//   snapshot-backoff    0 .. 600             seconds: a state saved at a stop stays younger
//                                            than the 720 s a start accepts
//   robust-rate         a number, 0 or more
//   robust-timeout      0s or more
absl::Status CheckOptionRange(std::string_view name, std::string_view text);

// Checks the current value of every option that has a range. The first failure reads
// `invalid value "TEXT" for option NAME (set by SOURCE): RANGE`.
absl::Status CheckRanges(const config::Config& cfg);

// Options that only the local sources may set: the agent's files and directories and its
// listen addresses.
const std::vector<std::string_view>& LocalOnlyOptions();

// Removes from `fetched` (the API's configuration, option name -> text) what the API may not
// set: every value of LocalOnlyOptions, values out of range, and a log-type other than
// "file", "syslog" and "stderr" (which would end the start). One WARN for each value that
// would otherwise have changed the option (one that no other source set, to a value other
// than its current one).
void RefuseFromApi(config::Config& cfg, std::map<std::string, std::string>& fetched);

// The WARN lines for settings that send secrets or data without TLS protection: skip-certs,
// an http api-uri, and an http S3 endpoint (AWS_ENDPOINT_URL_S3 / AWS_ENDPOINT_URL) when the
// S3 archive is configured. Empty when everything goes over checked TLS.
std::vector<std::string> InsecureTransportWarnings(
    const Options& opts, const std::function<const char*(const char*)>& getenv);

}  // namespace rz::options

#endif  // RZ_AGENT_OPTIONS_CHECKS_H_
