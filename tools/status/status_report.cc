/*
 * Finds the status records in a run directory, splits them into live and stale by asking a
 * callback about each process id, and prints the result as text or JSON. Main parses the options,
 * calls ScanRunDir once and hands the ScanResult to FormatText or FormatJson, which only read it.
 * The current time comes in as a parameter, so the ages in one report are measured from the same
 * instant. A record that fails to read or decode goes into the result's errors without stopping
 * the scan, and Main repeats those errors on `err` in both formats.
 */
#include "tools/status/status_report.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string_view>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/strip.h"
#include "core/json/json.h"
#include "core/text.h"

namespace rz::status_tool {
namespace {

constexpr char kAgentName[] = "ro-zavizuvoda";

constexpr char kUsage[] =
    "Usage: ro-zavizuvoda-status [--run-dir=DIR] [--json]\n"
    "\n"
    "Shows every ro-zavizuvoda agent running on this machine: host id, process id, uptime,\n"
    "version, the state of each task, observations per second over the last minute, kernel\n"
    "drops, the pending backlog and the last post and archive. Each agent rewrites its status\n"
    "record once a second in its run directory and removes it when it exits cleanly.\n"
    "\n"
    "  --run-dir=DIR  the agents' run directory (their run-dir option; default\n"
    "                 /var/run/halvora)\n"
    "  --json         print the same as one JSON object\n"
    "  --help         print this text\n"
    "\n"
    "Exit status: 0 when at least one agent runs, 1 when none does, 2 for a usage error.\n";

// The whole seconds of `d`, never negative (a clock a little behind the agent's).
absl::Duration WholeSeconds(absl::Duration d) {
  // `now` may carry a fraction of a second while the records hold whole seconds. Trunc cuts it
  // off, so an age of 58.9s counts as 58s.
  return d < absl::ZeroDuration() ? absl::ZeroDuration() : absl::Trunc(d, absl::Seconds(1));
}

// The numeric form of the ages for the JSON report; a timestamp ahead of `now` gives 0.
int64_t SecondsSince(int64_t unix, absl::Time now) {
  return absl::ToInt64Seconds(WholeSeconds(now - absl::FromUnixSeconds(unix)));
}

// "2026/12/17 20:41:07 (23s ago)", or "never" for 0.
std::string When(int64_t unix, absl::Time now, absl::TimeZone tz) {
  if (unix == 0) return "never";
  const absl::Time t = absl::FromUnixSeconds(unix);
  return absl::StrCat(FormatLogTime(t, tz), " (", FormatDuration(WholeSeconds(now - t)), " ago)");
}

// One decimal, so 1000.25 is printed as 1000.2.
std::string Rate(double v) { return absl::StrFormat("%.1f", v); }

void AppendInstance(std::string* out, const Instance& in, absl::Time now, absl::TimeZone tz) {
  const status::Record& r = in.record;
  const absl::Duration up = WholeSeconds(now - absl::FromUnixSeconds(r.started));
  absl::StrAppend(out, r.name, " host ", r.host_id, ": pid ", r.pid, ", version ", r.version,
                  ", up ", FormatDuration(up), " (since ",
                  FormatLogTime(absl::FromUnixSeconds(r.started), tz), ")\n");
  const absl::Duration age = WholeSeconds(now - absl::FromUnixSeconds(r.updated));
  // `age` is already cut to whole seconds, so 10.9s counts as 10s and gives no warning; with a
  // limit of 10s the first age that warns is 11s.
  if (age > kNotUpdatedAfter) {
    absl::StrAppend(out, "  WARNING: record not updated for ", FormatDuration(age),
                    ": the agent may hang, or its process id now belongs to another program\n");
  }
  absl::StrAppend(out, "  observations   ", Rate(r.obs_per_sec), "/s over the last ",
                  r.rate_window_sec, "s (", r.observations, " since start)\n");
  absl::StrAppend(out, "  kernel drops   ", r.kernel_drops_window, " in the last ",
                  r.rate_window_sec, "s (", r.kernel_drops, " since start)\n");
  absl::StrAppend(out, "  backlog        ", r.backlog_units, " of ", r.backlog_limit,
                  " units pending\n");
  absl::StrAppend(out, "  last post      ", When(r.last_post, now, tz), "\n");
  absl::StrAppend(out, "  last archive   ", When(r.last_archive, now, tz), "\n");
  // Minimum column widths, which the longest entry then overrides: a task called ReceiveMessages
  // makes the name column 15 wide. A first pass over the tasks is needed because the widths must
  // be known before the first row is written.
  size_t name_width = 4, status_width = 6;
  for (const auto& t : r.tasks) {
    name_width = std::max(name_width, t.name.size());
    status_width = std::max(status_width, t.status.size());
  }
  absl::StrAppend(out, "  tasks\n");
  for (const auto& t : r.tasks) {
    // Each `*` takes its width from the argument before the string, and the minus sign pads on the
    // right.
    absl::StrAppend(out, "    ",
                    absl::StrFormat("%-*s  %-*s  ", name_width, t.name, status_width, t.status),
                    When(t.ts, now, tz));
    if (!t.event.empty()) absl::StrAppend(out, "  ", Quote(t.event));
    out->push_back('\n');
  }
}

// Returns 0, or the errno of the failed open.
int ReadWhole(const std::string& path, std::string* out) {
  // Opening a stream is not guaranteed to set errno. Clearing it first keeps the error of an
  // earlier call from being reported for this file, and EIO stands in when the open fails without
  // setting one.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno != 0 ? errno : EIO;
  std::ostringstream s;
  // An empty file inserts nothing and sets failbit on `s`, but s.str() is still the empty string,
  // so it is left to DecodeRecord to judge.
  s << in.rdbuf();
  *out = s.str();
  return 0;
}

// File names are unique within a directory, so breaking ties by name gives one fixed order even
// though std::sort is not stable.
void SortByHost(std::vector<Instance>& v) {
  std::sort(v.begin(), v.end(), [](const Instance& a, const Instance& b) {
    return a.record.host_id != b.record.host_id ? a.record.host_id < b.record.host_id
                                                : a.file < b.file;
  });
}

}  // namespace

bool ProcessAlive(int64_t pid) {
  // kill() takes 0 and negative values as process groups or as every process, so they must not
  // reach it. The upper bound keeps the cast from wrapping: 4294967297 would otherwise become
  // process 1.
  if (pid <= 0 || pid > INT32_MAX) return false;
  // Signal 0 delivers nothing and only checks that the process can be signalled. EPERM means it
  // exists but belongs to another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

ScanResult ScanRunDir(const std::string& run_dir, const std::function<bool(int64_t)>& alive) {
  ScanResult scan;
  scan.run_dir = run_dir;
  DIR* d = ::opendir(run_dir.c_str());
  if (d == nullptr) {
    // Both lists stay empty here, so Main also reports that no agent runs and returns 1.
    scan.errors.push_back(absl::StrCat("cannot read ", run_dir, ": ", std::strerror(errno)));
    return scan;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    // Copied because the next readdir may overwrite the entry.
    const std::string name = e->d_name;
    // Both ends of the name must match, so "ro-zavizuvoda_42.status.tmp" and "other_42.status" are
    // passed over.
    if (absl::StartsWith(name, absl::StrCat(kAgentName, "_")) &&
        absl::EndsWith(name, status::kRecordSuffix)) {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  // readdir returns names in no particular order. Sorting them fixes the order of the error
  // messages; the instances are sorted again below, by the number of the host id.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = absl::StrCat(run_dir, "/", name);
    std::string text;
    if (const int e = ReadWhole(path, &text); e != 0) {
      // Gone between the listing and the read: the agent has just exited.
      if (e != ENOENT)
        scan.errors.push_back(absl::StrCat("cannot read ", path, ": ", std::strerror(e)));
      continue;
    }
    absl::StatusOr<status::Record> r = status::DecodeRecord(text);
    if (!r.ok()) {
      scan.errors.push_back(absl::StrCat("cannot read ", path, ": ", r.status().message()));
      continue;
    }
    // `alive` is asked once per decoded record, and the instance is moved into exactly one of the
    // two lists.
    Instance in{name, *std::move(r)};
    (alive(in.record.pid) ? scan.running : scan.stale).push_back(std::move(in));
  }
  SortByHost(scan.running);
  SortByHost(scan.stale);
  return scan;
}

// Gives an empty string when there are no instances; scan.errors are left to the caller.
std::string FormatText(const ScanResult& scan, absl::Time now, absl::TimeZone tz) {
  std::string out;
  for (size_t i = 0; i < scan.running.size(); ++i) {
    if (i > 0) out.push_back('\n');
    AppendInstance(&out, scan.running[i], now, tz);
  }
  // Separates the two groups only when both exist, so a report of stale records alone does not
  // begin with a blank line.
  if (!scan.stale.empty() && !scan.running.empty()) out.push_back('\n');
  for (const Instance& in : scan.stale) {
    absl::StrAppend(&out, "stale record ", scan.run_dir, "/", in.file, ": host ", in.record.host_id,
                    ", pid ", in.record.pid, " is not running (last written ",
                    When(in.record.updated, now, tz), ")\n");
  }
  return out;
}

std::string FormatJson(const ScanResult& scan, absl::Time now) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("run_dir");
  w.String(scan.run_dir);
  w.Key("instances");
  w.BeginArray();
  for (const Instance& in : scan.running) {
    w.BeginObject();
    // Writes into the object that is already open, so the two computed ages land beside the
    // record's own members.
    status::WriteRecordMembers(w, in.record);
    w.Key("uptime_sec");
    w.Int(SecondsSince(in.record.started, now));
    w.Key("record_age_sec");
    w.Int(SecondsSince(in.record.updated, now));
    w.EndObject();
  }
  w.EndArray();
  w.Key("stale");
  w.BeginArray();
  for (const Instance& in : scan.stale) {
    w.BeginObject();
    status::WriteRecordMembers(w, in.record);
    w.EndObject();
  }
  w.EndArray();
  w.Key("errors");
  w.BeginArray();
  for (const std::string& e : scan.errors) w.String(e);
  w.EndArray();
  w.EndObject();
  out.push_back('\n');
  return out;
}

// Arguments are taken left to right: the first unknown one or a help option ends the run before
// any scan, and the last run directory given wins.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, absl::Time now,
         const std::function<bool(int64_t)>& alive) {
  std::string run_dir = kDefaultRunDir;
  bool as_json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    absl::string_view a = args[i];
    // Both "-name" and "--name", as the agent takes its options.
    if (absl::StartsWith(a, "--")) a.remove_prefix(1);
    if (a == "-json") {
      as_json = true;
    } else if (a == "-help" || a == "-h") {
      out << kUsage;
      return 0;
    } else if (absl::ConsumePrefix(&a, "-run-dir=")) {
      // ConsumePrefix has cut the option name off `a`, which leaves only the value; it may be
      // empty, which is checked after the loop.
      run_dir = std::string(a);
    } else if (a == "-run-dir" && i + 1 < args.size()) {
      // Steps over the value so that the loop does not parse it as an option. With no argument
      // left to take, "--run-dir" falls through to the unknown argument error.
      run_dir = args[++i];
    } else {
      err << "ro-zavizuvoda-status: unknown argument " << Quote(args[i]) << "\n" << kUsage;
      return 2;
    }
  }
  if (run_dir.empty()) {
    err << "ro-zavizuvoda-status: --run-dir is empty\n";
    return 2;
  }

  const ScanResult scan = ScanRunDir(run_dir, alive);
  if (as_json) {
    out << FormatJson(scan, now);
  } else {
    out << FormatText(scan, now, absl::LocalTimeZone());
  }
  // These do not change the exit code: one unreadable record beside a running agent still gives 0.
  for (const std::string& e : scan.errors) err << "ro-zavizuvoda-status: " << e << "\n";
  if (scan.running.empty()) {
    err << "ro-zavizuvoda-status: no ro-zavizuvoda agent is running (no live status record in "
        << run_dir << ")\n";
    return 1;
  }
  return 0;
}

}  // namespace rz::status_tool
