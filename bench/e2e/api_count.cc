// e2e_api_count: the metrics API stand-in of the end-to-end benchmark (bench/e2e/run). Like
// tools/api_sink it listens on 127.0.0.1 and answers every request with 200 and an empty
// body; it keeps, for every series it receives, the number of its points and the sum of
// their values, added over all the series bodies, and prints them when it stops. It answers
// before it counts (a thread of its own decodes the bodies in the order they came). The
// benchmark divides a counter's sum by the value each of its observations carried, which
// gives the observations that reached the API: a count of its own, beside the agent's.
//
//   e2e_api_count
//
// It prints "api_count listening; api-uri URI" at start. On SIGINT or SIGTERM it prints one
// line "series HOST NAME POINTS SUM" per series (SUM with 17 significant digits), one line
// "body MS MINUTE:POINTS ..." per series body in the order they came (MS: the Unix time in
// milliseconds when the body had been read; then the points it held of each
// minute, MINUTE the Unix time of the minute's start, a point's time being its series'
// start plus its X), then
// "api_count: requests R series_bodies B unreadable U", and ends.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

struct Body {
  int64_t ms = 0;
  std::map<int64_t, uint64_t> points;  // minute -> points
};

// The server thread only queues a series body and answers at once; one counting thread
// decodes the bodies in the order they came, so that a slow count never holds up the
// agent's sender (a real API answers before it has stored a minute of a million keys).
std::mutex mu;
std::condition_variable cv;
std::deque<std::pair<int64_t, std::string>> queued;  // arrival (ms), body
bool closing = false;
std::map<std::pair<uint64_t, std::string>, Sum> sums;  // the counting thread's
std::vector<Body> arrivals;                            // the counting thread's
uint64_t requests = 0, bodies = 0, unreadable = 0;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Queue(const RecordedRequest& r) {
  std::lock_guard<std::mutex> l(mu);
  ++requests;
  if (!absl::EndsWith(r.path, "/metrics/series")) return;
  queued.emplace_back(NowMs(), r.body);
  cv.notify_one();
}

void CountOne(int64_t ms, const std::string& json) {
  auto payload = rz::series::UnmarshalSeries(json);
  if (!payload.ok()) {
    ++unreadable;
    std::fprintf(stderr, "api_count: unreadable series body: %s\n",
                 std::string(payload.status().message()).c_str());
    return;
  }
  ++bodies;
  Body body;
  body.ms = ms;
  for (const auto& h : *payload) {
    for (const auto& m : h.metrics) {
      Sum& s = sums[{h.host, m.name}];
      s.points += m.points.size();
      for (const auto& p : m.points) {
        s.sum += p.y;
        const int64_t t = int64_t{m.start_ts} + p.x;
        ++body.points[t - t % 60];
      }
    }
  }
  arrivals.push_back(std::move(body));
}

// Counts queued bodies until the queue is closed and empty.
void CountLoop() {
  std::unique_lock<std::mutex> l(mu);
  for (;;) {
    cv.wait(l, [] { return closing || !queued.empty(); });
    if (queued.empty()) return;
    auto [ms, json] = std::move(queued.front());
    queued.pop_front();
    l.unlock();
    CountOne(ms, json);
    l.lock();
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
  (*sink)->OnRequest(Queue);
  std::thread counter(CountLoop);
  std::printf("api_count listening; api-uri %s\n", (*sink)->BaseUri().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  {
    std::lock_guard<std::mutex> l(mu);
    closing = true;
    cv.notify_one();
  }
  counter.join();  // what came before the signal is counted
  std::lock_guard<std::mutex> l(mu);
  for (const auto& [key, s] : sums) {
    std::printf("series %llu %s %llu %.17g\n", static_cast<unsigned long long>(key.first),
                key.second.c_str(), static_cast<unsigned long long>(s.points), s.sum);
  }
  for (const Body& b : arrivals) {
    std::printf("body %lld", static_cast<long long>(b.ms));
    for (const auto& [minute, n] : b.points) {
      std::printf(" %lld:%llu", static_cast<long long>(minute), static_cast<unsigned long long>(n));
    }
    std::printf("\n");
  }
  std::printf("api_count: requests %llu series_bodies %llu unreadable %llu\n",
              static_cast<unsigned long long>(requests), static_cast<unsigned long long>(bodies),
              static_cast<unsigned long long>(unreadable));
  std::fflush(stdout);
  std::_Exit(0);  // the server's threads may still be inside a request
}
