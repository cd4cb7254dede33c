// ro-zavizuvoda-status: shows every ro-zavizuvoda agent running on this machine, from the
// status record each one rewrites once a second in its run directory (agent/status).
//
//   ScanResult scan = ScanRunDir("/var/run/halvora", ProcessAlive);
//   std::cout << FormatText(scan, absl::Now(), absl::LocalTimeZone());
//
// A record whose process is gone is stale (the agent did not exit cleanly, which removes
// it): it is listed apart and does not count as a running agent. A record of a live process
// that has not been rewritten for kNotUpdatedAfter is shown with a warning (the agent may
// hang, or the process id now belongs to another program).
#ifndef RZ_TOOLS_STATUS_STATUS_REPORT_H_
#define RZ_TOOLS_STATUS_STATUS_REPORT_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "agent/status/record.h"

namespace rz::status_tool {

inline constexpr char kDefaultRunDir[] = "/var/run/halvora";
inline constexpr absl::Duration kNotUpdatedAfter = absl::Seconds(10);

struct Instance {
  std::string file;  // the record's file name in the run directory
  status::Record record;
};

struct ScanResult {
  std::string run_dir;
  std::vector<Instance> running;  // by host id
  std::vector<Instance> stale;    // process gone; by host id
  // Records that could not be read or decoded, and a run directory that cannot be listed:
  // "cannot read <path>: <reason>".
  std::vector<std::string> errors;
};

// Whether process `pid` exists (one of another user counts).
bool ProcessAlive(int64_t pid);

// Reads every "ro-zavizuvoda_*.status" record of `run_dir`; `alive` tells the running from
// the stale.
ScanResult ScanRunDir(const std::string& run_dir, const std::function<bool(int64_t)>& alive);

// The report for people: one block per running instance, then a line per stale record.
// Times are shown in `tz` as "YYYY/MM/DD hh:mm:ss" with how long ago they were at `now`.
std::string FormatText(const ScanResult& scan, absl::Time now, absl::TimeZone tz);

// The same as one JSON object:
//   {"run_dir":..,"instances":[{<record members>,"uptime_sec":..,"record_age_sec":..},..],
//    "stale":[{<record members>},..],"errors":[..]}
std::string FormatJson(const ScanResult& scan, absl::Time now);

// The program: parses `args` (without the program name), prints the report on `out` and
// problems on `err`, and returns the exit code: 0 when at least one agent runs, 1 when none
// does (or the run directory cannot be read), 2 for a usage error.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, absl::Time now,
         const std::function<bool(int64_t)>& alive = ProcessAlive);

}  // namespace rz::status_tool

#endif  // RZ_TOOLS_STATUS_STATUS_REPORT_H_
