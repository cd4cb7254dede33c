// The status record: what a running agent tells the operator about itself, rewritten once a
// second in its run directory as <run-dir>/ro-zavizuvoda_<host-id>.status and read by the
// ro-zavizuvoda-status program.
//
// One JSON object on one line, members in this order (times are Unix seconds, 0 = never):
//
//   {"format":1,                 layout version; readers refuse a format they do not know
//    "name":"ro-zavizuvoda",     the agent's name
//    "host_id":42,               option host-id
//    "pid":1234,                 the agent's process id
//    "version":"1.9.178",
//    "started":1700000000,       when the process started (to the second)
//    "updated":1700003600,       when this record was written
//    "tasks":[{"name":"accumulate","status":"OK","event":"","ts":1700003599},...],
//                                the check-in task table, sorted by name: each task's last
//                                status word, the text given with it and when it changed
//    "observations":123456,      observations received since start
//    "obs_per_sec":1000.5,       observations per second over the last `rate_window_sec`
//    "rate_window_sec":60,       60 once the agent has run a minute, less before
//    "kernel_drops":0,           datagrams the kernel dropped on the UDP listeners since start
//    "kernel_drops_window":0,    of which in the last `rate_window_sec`
//    "backlog_units":0,          work units in the dispatcher's pending list
//    "backlog_limit":5,          the most it may hold now
//    "last_post":1700003545,     the last successful post of series to the API
//    "last_archive":0}           the last unit archived to S3
//
// New members may be added at the end without a new format number; readers ignore members
// they do not know.
#ifndef RZ_AGENT_STATUS_RECORD_H_
#define RZ_AGENT_STATUS_RECORD_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "checkin/state.h"
#include "core/json/json.h"

namespace rz::status {

inline constexpr int kRecordFormat = 1;
// The record's file name ends in this; the temporary file it is written through does not.
inline constexpr char kRecordSuffix[] = ".status";

struct Record {
  int format = kRecordFormat;
  std::string name;
  uint64_t host_id = 0;
  int64_t pid = 0;
  std::string version;
  int64_t started = 0;
  int64_t updated = 0;
  std::vector<checkin::AgentTaskStatus> tasks;
  uint64_t observations = 0;
  double obs_per_sec = 0;
  int64_t rate_window_sec = 0;
  uint64_t kernel_drops = 0;
  uint64_t kernel_drops_window = 0;
  int64_t backlog_units = 0;
  int64_t backlog_limit = 0;
  int64_t last_post = 0;
  int64_t last_archive = 0;

  friend bool operator==(const Record&, const Record&) = default;
};

// The record's file name: "<name>_<host id>.status".
std::string RecordFileName(std::string_view name, uint64_t host_id);

// The JSON line of `r` (see the top), ending in a line feed.
std::string EncodeRecord(const Record& r);

// Writes the members of `r` into an object that the caller has begun (and ends), so that a
// reader can add members of its own after them.
void WriteRecordMembers(json::Writer& w, const Record& r);

// Reads a record. Fails with InvalidArgument for text that is not a JSON object, a member of
// the wrong type, a missing member, or a format other than kRecordFormat.
absl::StatusOr<Record> DecodeRecord(std::string_view text);

}  // namespace rz::status

#endif  // RZ_AGENT_STATUS_RECORD_H_
