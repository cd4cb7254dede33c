// Posting a packed series body to the local API stand-in over HTTPS, the way the sender
// does: about 10 MB of gzip-compressed series JSON sent as it is (streamed, no declared
// length), on a kept-alive connection. Reports wall time and process CPU per request.
//
//   build/.../bench/api/api_bench --benchmark_min_time=2
#include <stdlib.h>

#include <random>

#include "absl/strings/str_cat.h"
#include "api/client.h"
#include "api/endpoints.h"
#include "api/testing/stand_in.h"
#include "benchmark/benchmark.h"
#include "net/dial.h"
#include "net/net_setup.h"
#include "series/codec.h"

namespace {

using rz::api::testing::ApiStandIn;

// A payload whose packed form is about `target` bytes: random values compress poorly, as
// real series do at the least.
std::string PackedPayload(size_t target) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> value(0, 1e6);
  std::vector<rz::series::HostMetrics> payload;
  std::string packed;
  for (size_t hosts = 64;; hosts *= 2) {
    payload.clear();
    for (size_t h = 0; h < hosts; ++h) {
      rz::series::HostMetrics hm;
      hm.host = 1000 + h;
      for (int m = 0; m < 50; ++m) {
        rz::series::MetricSeries s;
        s.name = absl::StrCat("agents.bench.metric", m);
        s.start_ts = 1700000000;
        for (uint32_t x = 0; x < 12; ++x) s.points.push_back({1700000000 + x * 5, value(rng)});
        hm.metrics.push_back(std::move(s));
      }
      payload.push_back(std::move(hm));
    }
    packed = rz::series::CompressSeries(payload, -1).value();
    if (packed.size() >= target) break;
  }
  return packed;
}

void BM_PostPackedSeriesHttps(benchmark::State& state) {
  static const std::string packed = PackedPayload(10 << 20);
  auto api = ApiStandIn::Start(ApiStandIn::Scheme::kHttps).value();
  api->KeepRequests(false);
  setenv("SSL_CERT_FILE", api->ca()->ca_file().c_str(), 1);
  rz::net::SetConnRWTimeout(absl::Seconds(state.range(0)));
  if (!rz::net::NetSetup("", false, false).ok()) {
    state.SkipWithError("NetSetup failed");
    return;
  }
  rz::api::SetApiUri(api->BaseUri());
  auto client = std::make_shared<rz::api::Client>(
      "bench",
      std::make_shared<rz::net::HttpClient>(rz::net::DefaultTransport(), absl::Seconds(60), true));
  for (auto _ : state) {
    auto r = rz::api::AddSeriesCompressed(*client, packed);
    if (!r.ok()) {
      state.SkipWithError(std::string(r.status.message()).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packed.size()));
  state.counters["packed_MB"] = static_cast<double>(packed.size()) / (1 << 20);
  rz::net::SetConnRWTimeout(absl::ZeroDuration());
  (void)rz::net::NetSetup("", false, false);
}
// Argument: the read/write time-out in seconds (0: plain sockets; 30: wrapped connections
// through the pump, as with enable-rw-timeouts).
BENCHMARK(BM_PostPackedSeriesHttps)
    ->Arg(0)
    ->Arg(30)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
