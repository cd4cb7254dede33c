/*
 * Turns a status record into one line of JSON and back, and names the file it belongs to. Encoding
 * wraps the members in an object, while the member writer stands apart so that they can also go
 * into an object the caller has opened. Decoding checks the format number first, then the plain
 * members, then the task list, and gives either a complete record or an error. The key names and
 * number kinds on the two sides must stay in step.
 */
#include "agent/status/record.h"

#include <cmath>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/json/json.h"
#include "nlohmann/json.hpp"

namespace rz::status {

std::string RecordFileName(std::string_view name, uint64_t host_id) {
  return absl::StrCat(std::string(name), "_", host_id, kRecordSuffix);
}

std::string EncodeRecord(const Record& r) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  WriteRecordMembers(w, r);
  w.EndObject();
  out.push_back('\n');
  return out;
}

// Writes no braces, so the caller must have an object open and must close it afterwards.
void WriteRecordMembers(json::Writer& w, const Record& r) {
  w.Key("format");
  w.Int(r.format);
  w.Key("name");
  w.String(r.name);
  w.Key("host_id");
  w.Uint(r.host_id);
  w.Key("pid");
  w.Int(r.pid);
  w.Key("version");
  w.String(r.version);
  w.Key("started");
  w.Int(r.started);
  w.Key("updated");
  w.Int(r.updated);
  w.Key("tasks");
  // An empty task list is still written as an empty array, since DecodeRecord refuses a record
  // without this member.
  w.BeginArray();
  for (const checkin::AgentTaskStatus& t : r.tasks) checkin::WriteJson(w, t);
  w.EndArray();
  w.Key("observations");
  w.Uint(r.observations);
  w.Key("obs_per_sec");
  // A rate is always finite; a value without a JSON form would spoil the whole record.
  w.Double(std::isfinite(r.obs_per_sec) ? r.obs_per_sec : 0);
  w.Key("rate_window_sec");
  w.Int(r.rate_window_sec);
  w.Key("kernel_drops");
  w.Uint(r.kernel_drops);
  w.Key("kernel_drops_window");
  w.Uint(r.kernel_drops_window);
  w.Key("backlog_units");
  w.Int(r.backlog_units);
  w.Key("backlog_limit");
  w.Int(r.backlog_limit);
  w.Key("last_post");
  w.Int(r.last_post);
  w.Key("last_archive");
  w.Int(r.last_archive);
}

namespace {

// Reads member `key` of `j` into `*v`; false when it is missing or of another type.
template <typename T>
bool Get(const nlohmann::json& j, const char* key, T* v) {
  // The type is tested before the conversion because the library's get throws on a mismatch, and
  // callers expect false instead.
  auto it = j.find(key);
  if (it == j.end()) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_floating_point_v<T>) {
    // Accepts integers too, so a rate written without a fraction can still be read.
    if (!it->is_number()) return false;
  } else if constexpr (std::is_unsigned_v<T>) {
    // The parser marks a plain non-negative integer as unsigned, so 7 passes while -7 and 7.0 are
    // refused.
    if (!it->is_number_unsigned()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  *v = it->get<T>();
  return true;
}

}  // namespace

absl::StatusOr<Record> DecodeRecord(std::string_view text) {
  // With exceptions off, malformed text comes back as a discarded value, which the next test
  // catches along with valid JSON that is not an object.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return absl::InvalidArgumentError("not a status record (no JSON object)");
  }
  Record r;
  if (!Get(j, "format", &r.format)) return absl::InvalidArgumentError("no record format");
  // Tested ahead of the other members, so a record in another format is reported as that and not
  // as one with a missing member.
  if (r.format != kRecordFormat) {
    return absl::InvalidArgumentError(absl::StrCat("unknown record format ", r.format));
  }
  // All members are read while this table is built, and the loop then reports the first failure in
  // table order: with both "pid" and "updated" bad, the error names "pid".
  struct Member {
    const char* key;
    bool ok;
  } members[] = {
      {"name", Get(j, "name", &r.name)},
      {"host_id", Get(j, "host_id", &r.host_id)},
      {"pid", Get(j, "pid", &r.pid)},
      {"version", Get(j, "version", &r.version)},
      {"started", Get(j, "started", &r.started)},
      {"updated", Get(j, "updated", &r.updated)},
      {"observations", Get(j, "observations", &r.observations)},
      {"obs_per_sec", Get(j, "obs_per_sec", &r.obs_per_sec)},
      {"rate_window_sec", Get(j, "rate_window_sec", &r.rate_window_sec)},
      {"kernel_drops", Get(j, "kernel_drops", &r.kernel_drops)},
      {"kernel_drops_window", Get(j, "kernel_drops_window", &r.kernel_drops_window)},
      {"backlog_units", Get(j, "backlog_units", &r.backlog_units)},
      {"backlog_limit", Get(j, "backlog_limit", &r.backlog_limit)},
      {"last_post", Get(j, "last_post", &r.last_post)},
      {"last_archive", Get(j, "last_archive", &r.last_archive)},
  };
  for (const Member& m : members) {
    if (!m.ok) return absl::InvalidArgumentError(absl::StrCat("bad or missing \"", m.key, "\""));
  }
  auto tasks = j.find("tasks");
  if (tasks == j.end() || !tasks->is_array()) {
    return absl::InvalidArgumentError("bad or missing \"tasks\"");
  }
  // One bad entry refuses the whole record, while an empty array is accepted and leaves no tasks.
  for (const nlohmann::json& t : *tasks) {
    checkin::AgentTaskStatus s;
    if (!t.is_object() || !Get(t, "name", &s.name) || !Get(t, "status", &s.status) ||
        !Get(t, "event", &s.event) || !Get(t, "ts", &s.ts)) {
      return absl::InvalidArgumentError("bad entry in \"tasks\"");
    }
    r.tasks.push_back(std::move(s));
  }
  return r;
}

}  // namespace rz::status
