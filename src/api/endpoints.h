// The calls the agent makes on the metrics API and the JSON records they carry.
//
//   CheckIn             POST /hosts/{host}/agents/{agent}/checkin            AgentStatus
//   GetConfig           GET  /hosts/{host}/agents/{agent}/config             {} -> {name: text}
//   ReportConfig        PUT  /hosts/{host}/agents/{agent}/config/current?version=1  ConfigData
//   SendProfile         POST /hosts/{host}/agents/{agent}/profiles/{kind}    "base64"
//   Create (events)     POST /events                                          Event
//   AddSeriesCompressed POST /metrics/series                                  [HostMetrics]
//
// Every call returns the result of MakeRequest unchanged and never retries.
#ifndef RZ_API_ENDPOINTS_H_
#define RZ_API_ENDPOINTS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "api/client.h"
#include "core/json/json.h"
#include "series/series.h"

namespace rz::api {

// One event shown by the API service.
struct Event {
  uint32_t start = 0;
  std::string uuid;
  uint64_t host = 0;
  std::string type;
  std::string category;  // left out when empty
  std::string group;     // "system" when empty (set by Create)
  std::string metric;
  double duration = 0;
  std::string level;
  double score = 0;
  uint64_t digest = 0;  // written as a JSON string
  std::string message;
  std::string meta;
  std::string action;     // left out when empty
  uint32_t alert = 0;     // left out when 0
  bool internal = false;  // left out when false
  bool resolved = false;  // left out when false
};
void WriteJson(json::Writer& w, const Event& e);

// The check-in record. The task entries are written by `write_tasks` (an empty list is []).
struct AgentStatus {
  int64_t pid = 0;
  std::string version;
  uint32_t started = 0;
  std::string sha;
  uint32_t ts = 0;
  std::function<void(json::Writer&)> write_tasks;
};
void WriteJson(json::Writer& w, const AgentStatus& s);

// One reported option.
struct ConfigElem {
  std::optional<std::string> value;  // null when absent
  std::string source;                // left out when empty
  bool sensitive = false;            // left out when false
};

// The body of the configuration report: {"Elems":{name: ConfigElem, ...}} (names sorted).
struct ConfigData {
  std::map<std::string, ConfigElem> elems;
};
void WriteJson(json::Writer& w, const ConfigData& d);

// The copy of `elems` that is sent: values of "secret-" options and of sensitive ones,
// when present and not empty, read "secret".
ConfigData MaskConfig(const std::map<std::string, ConfigElem>& elems);

// POST /hosts/%d/agents/%s/checkin. `tasks` are written with WriteJson(writer, task).
template <typename Task>
ApiResult CheckIn(Client& c, uint64_t host, absl::string_view agent, int64_t pid,
                  absl::string_view version, uint32_t started, absl::string_view sha, uint32_t ts,
                  const std::vector<Task>& tasks);
ApiResult CheckInStatus(Client& c, uint64_t host, absl::string_view agent,
                        const AgentStatus& status);

// GET /hosts/%d/agents/%s/config with an empty JSON object as body; the answer's texts go
// into *config (empty when the answer has no body).
ApiResult GetConfig(Client& c, uint64_t host, absl::string_view agent,
                    std::map<std::string, std::string>* config);

// PUT /hosts/%d/agents/%s/config/current?version=1 with the masked copy of `elems`.
ApiResult ReportConfig(Client& c, uint64_t host, absl::string_view agent,
                       const std::map<std::string, ConfigElem>& elems);

// POST /hosts/%d/agents/%s/profiles/%s: the bytes as one Base64 JSON string.
ApiResult SendProfile(Client& c, uint64_t host, absl::string_view agent, absl::string_view kind,
                      absl::string_view profile);

// POST /events; an empty group becomes "system" in the caller's record.
ApiResult CreateEvent(Client& c, Event* event);

// POST /metrics/series: a list compressed at the client's level, or bytes that already are
// gzip-compressed JSON of such a list, sent as they are (no copy, no declared length).
ApiResult AddSeriesCompressed(Client& c, const std::vector<series::HostMetrics>& payload);
ApiResult AddSeriesCompressed(Client& c, absl::string_view packed);

// The JSON of `payload` compressed at the client's level.
absl::StatusOr<std::string> GetSeriesCompressed(const Client& c,
                                                const std::vector<series::HostMetrics>& payload);
// Reverses GetSeriesCompressed; an empty list with the error on any failure.
absl::StatusOr<std::vector<series::HostMetrics>> UncompressSeries(absl::string_view packed);

// ---------------------------------------------------------------------------------------

template <typename Task>
ApiResult CheckIn(Client& c, uint64_t host, absl::string_view agent, int64_t pid,
                  absl::string_view version, uint32_t started, absl::string_view sha, uint32_t ts,
                  const std::vector<Task>& tasks) {
  AgentStatus s;
  s.pid = pid;
  s.version = std::string(version);
  s.started = started;
  s.sha = std::string(sha);
  s.ts = ts;
  s.write_tasks = [&tasks](json::Writer& w) {
    w.BeginArray();
    for (const auto& t : tasks) WriteJson(w, t);
    w.EndArray();
  };
  return CheckInStatus(c, host, agent, s);
}

}  // namespace rz::api

namespace rz::api {

// `length` bytes (default 16) from the system's secure random source, as lower-case
// hexadecimal digits (32 by default).
std::string Rand(int length = 16);

}  // namespace rz::api

#endif  // RZ_API_ENDPOINTS_H_
