// api_sink: a local stand-in for the metrics API. It listens on 127.0.0.1, answers every
// request with 200 and an empty body, and prints a readable summary of what it received:
// series per host and their points, events, check-ins and configuration reports.
//
//   api_sink [--port=N] [--https] [--max-series=N]
//
// Series are printed per host, each with its start time (UTC) and its points as
// "+offset=value"; at most N series per host (10 by default). Check-ins are printed with
// their task table, events with their type, level and message.
//
// Point the agent at it with --api-uri=http://127.0.0.1:N/api (the port is printed at start).
// With --https a test CA is made at start; its file name is printed, for SSL_CERT_FILE.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "api/testing/stand_in.h"
#include "nlohmann/json.hpp"
#include "series/series.h"

namespace {

using rz::api::testing::ApiStandIn;
using rz::api::testing::RecordedRequest;

std::mutex print_mu;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> l(print_mu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// How many series of one host are printed with their points (--max-series).
size_t max_series = 10;

std::string Clock(uint32_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

void Summarise(const RecordedRequest& r) {
  std::string head = absl::StrCat(r.method, " ", r.path, r.query.empty() ? "" : "?", r.query, " (",
                                  r.body.size(), " bytes");
  if (!r.Header("Content-Encoding").empty()) {
    absl::StrAppend(&head, ", ", r.Header("Content-Encoding"));
  }
  absl::StrAppend(&head, ")");
  if (absl::EndsWith(r.path, "/metrics/series")) {
    auto payload = rz::series::UnmarshalSeries(r.body);
    if (!payload.ok()) {
      Print(absl::StrCat(head, ": unreadable series: ", payload.status().message()));
      return;
    }
    size_t series = 0, points = 0;
    for (const auto& h : *payload) {
      series += h.metrics.size();
      for (const auto& m : h.metrics) points += m.points.size();
    }
    Print(absl::StrCat("== series: ", head, ": ", payload->size(), " hosts, ", series, " series, ",
                       points, " points"));
    for (const auto& h : *payload) {
      size_t p = 0;
      for (const auto& m : h.metrics) p += m.points.size();
      Print(absl::StrCat("  host ", h.host, ": ", h.metrics.size(), " series, ", p, " points"));
      for (size_t i = 0; i < h.metrics.size() && i < max_series; ++i) {
        const auto& m = h.metrics[i];
        std::string line =
            absl::StrCat("    ", m.name, " @", Clock(m.start_ts), " [", m.points.size(), "]");
        for (size_t k = 0; k < m.points.size() && k < 8; ++k) {
          // x is already the offset from the series start.
          absl::StrAppend(&line, " +", m.points[k].x, "s=", Number(m.points[k].y));
        }
        if (m.points.size() > 8) absl::StrAppend(&line, " ...");
        Print(line);
      }
      if (h.metrics.size() > max_series) {
        Print(absl::StrCat("    ... and ", h.metrics.size() - max_series, " more series"));
      }
    }
    return;
  }
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (absl::EndsWith(r.path, "/events") && j.is_object()) {
    Print(absl::StrCat("== event: ", head, ": \"", Text(j, "type"), "\" level ", Text(j, "level"),
                       " host ", Text(j, "host"), ": ", Text(j, "message")));
  } else if (absl::EndsWith(r.path, "/checkin") && j.is_object()) {
    const bool has_tasks = j.contains("tasks") && j["tasks"].is_array();
    Print(absl::StrCat("== check-in: ", head, ": pid ", Text(j, "pid"), " version ",
                       Text(j, "version"), " ts ", Text(j, "ts"), ", ",
                       has_tasks ? j["tasks"].size() : 0, " tasks"));
    if (has_tasks) {
      std::vector<const nlohmann::json*> tasks;
      for (const auto& t : j["tasks"]) tasks.push_back(&t);
      std::sort(tasks.begin(), tasks.end(), [](const nlohmann::json* a, const nlohmann::json* b) {
        return Text(*a, "name") < Text(*b, "name");
      });
      for (const nlohmann::json* t : tasks) {
        std::string line = absl::StrCat("    ", Text(*t, "name"), ": ", Text(*t, "status"));
        if (!Text(*t, "event").empty()) absl::StrAppend(&line, " (", Text(*t, "event"), ")");
        Print(line);
      }
    }
  } else if (absl::StrContains(r.path, "/config/current") && j.is_object() && j.contains("Elems")) {
    Print(absl::StrCat("== configuration report: ", head, ": ", j["Elems"].size(), " options"));
  } else {
    Print(absl::StrCat("== ", head));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int port = 0;
  bool https = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (absl::StartsWith(a, "--port=")) {
      if (!absl::SimpleAtoi(a.substr(7), &port) || port < 0 || port > 65535) {
        std::fprintf(stderr, "api_sink: bad port %s\n", a.c_str());
        return 2;
      }
    } else if (a == "--https") {
      https = true;
    } else if (absl::StartsWith(a, "--max-series=")) {
      if (!absl::SimpleAtoi(a.substr(13), &max_series)) {
        std::fprintf(stderr, "api_sink: bad count %s\n", a.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: api_sink [--port=N] [--https] [--max-series=N]\n");
      return 2;
    }
  }
  auto sink =
      ApiStandIn::Start(https ? ApiStandIn::Scheme::kHttps : ApiStandIn::Scheme::kHttp, port);
  if (!sink.ok()) {
    std::fprintf(stderr, "api_sink: %s\n", std::string(sink.status().message()).c_str());
    return 1;
  }
  (*sink)->KeepRequests(false);
  (*sink)->OnRequest(Summarise);
  Print(absl::StrCat("api_sink listening; api-uri ", (*sink)->BaseUri()));
  if (https) Print(absl::StrCat("api_sink test CA: ", (*sink)->ca()->ca_file()));
  int sig = 0;
  sigwait(&set, &sig);
  Print("api_sink stopping");
  return 0;
}
