// e2e_api_count: the metrics API stand-in of the end-to-end benchmark (bench/e2e/run). Like
// tools/api_sink it listens on 127.0.0.1 and answers every request with 200 and an empty
// body; it keeps, for every series it receives, the number of its points and the sum of
// their values, added over all the series bodies, and prints them when it stops. The
// benchmark divides a counter's sum by the value each of its observations carried, which
// gives the observations that reached the API: a count of its own, beside the agent's.
//
//   e2e_api_count
//
// It prints "api_count listening; api-uri URI" at start. On SIGINT or SIGTERM it prints one
// line "series HOST NAME POINTS SUM" per series (SUM with 17 significant digits), then
// "api_count: requests R series_bodies B unreadable U", and ends.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "api/testing/stand_in.h"
#include "series/series.h"

namespace {

using rz::api::testing::ApiStandIn;
using rz::api::testing::RecordedRequest;

struct Sum {
  uint64_t points = 0;
  double sum = 0;
};

std::mutex mu;
std::map<std::pair<uint64_t, std::string>, Sum> sums;
uint64_t requests = 0, bodies = 0, unreadable = 0;

void Count(const RecordedRequest& r) {
  std::lock_guard<std::mutex> l(mu);
  ++requests;
  if (!absl::EndsWith(r.path, "/metrics/series")) return;
  auto payload = rz::series::UnmarshalSeries(r.body);
  if (!payload.ok()) {
    ++unreadable;
    std::fprintf(stderr, "api_count: unreadable series body: %s\n",
                 std::string(payload.status().message()).c_str());
    return;
  }
  ++bodies;
  for (const auto& h : *payload) {
    for (const auto& m : h.metrics) {
      Sum& s = sums[{h.host, m.name}];
      s.points += m.points.size();
      for (const auto& p : m.points) s.sum += p.y;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: e2e_api_count\n");
    return 2;
  }
  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto sink = ApiStandIn::Start(ApiStandIn::Scheme::kHttp, 0);
  if (!sink.ok()) {
    std::fprintf(stderr, "api_count: %s\n", std::string(sink.status().message()).c_str());
    return 1;
  }
  (*sink)->KeepRequests(false);
  (*sink)->OnRequest(Count);
  std::printf("api_count listening; api-uri %s\n", (*sink)->BaseUri().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  std::lock_guard<std::mutex> l(mu);
  for (const auto& [key, s] : sums) {
    std::printf("series %llu %s %llu %.17g\n", static_cast<unsigned long long>(key.first),
                key.second.c_str(), static_cast<unsigned long long>(s.points), s.sum);
  }
  std::printf("api_count: requests %llu series_bodies %llu unreadable %llu\n",
              static_cast<unsigned long long>(requests), static_cast<unsigned long long>(bodies),
              static_cast<unsigned long long>(unreadable));
  std::fflush(stdout);
  std::_Exit(0);  // the server's threads may still be inside a request
}
