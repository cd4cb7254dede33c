// The step from a snapshot to packed work units: buildSeries, then Pack (JSON, gzip at the
// default level), for a snapshot of 120000 series of 60 one-second points.
//
// The snapshot: 100 hosts of 1200 metrics each; a third of the metrics carry integer rates
// (0..4999), a third gauges with two decimals, a third rates with full 17-digit precision
// (k/7). Points at seconds 0..59 of one minute.
//
//   build/<dir>/bench/series/series_bench --benchmark_counters_tabular=true
//
// BM_Gzip/<level> compresses the payload's JSON at -1 (the default, 6), 1 and -2 (Huffman
// only); BM_GzipZlib6 compresses it with zlib at level 6: the baseline that the codec's
// compressor is measured against.
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/series/build_series.h"
#include "agent/workunit/workunit.h"
#include "benchmark/benchmark.h"
#include "series/codec.h"
#include "series/series.h"

namespace rz::series {
namespace {

constexpr int kHosts = 100;
constexpr int kMetricsPerHost = 1200;
constexpr int kPoints = 60;
constexpr uint32_t kMinute = 1700000040;

const telemetry::ObservationMatrix& Snapshot() {
  static const telemetry::ObservationMatrix* m = [] {
    auto* m = new telemetry::ObservationMatrix();
    std::mt19937_64 rng(42);
    telemetry::Observation o;
    o.type = 'g';
    for (int h = 0; h < kHosts; ++h) {
      o.host = 1000 + h;
      for (int i = 0; i < kMetricsPerHost; ++i) {
        o.name = absl::StrCat(i % 3 == 0 ? "host.queries.x." : "mysql.status.", i, ".tput");
        for (int p = 0; p < kPoints; ++p) {
          const uint64_t r = rng();
          switch (i % 3) {
            case 0:
              o.value = static_cast<double>(r % 5000);
              break;
            case 1:
              o.value = static_cast<double>(r % 1000000) / 100;
              break;
            default:
              o.value = static_cast<double>(r % 100000) / 7;
              break;
          }
          o.timestamp = ts::Ts(kMinute + p);
          m->AddObservation(o);
        }
      }
    }
    return m;
  }();
  return *m;
}

const std::vector<HostMetrics>& OnePayload() {
  static const std::vector<HostMetrics>* p = [] {
    std::vector<Payload> all = buildSeries(Snapshot(), -1);
    return new std::vector<HostMetrics>(std::move(all.at(0)));
  }();
  return *p;
}

const std::string& PayloadJson() {
  static const std::string* j = new std::string(*MarshalSeries(OnePayload()));
  return *j;
}

void BM_BuildSeries(benchmark::State& state) {
  const auto& m = Snapshot();
  for (auto _ : state) {
    std::vector<Payload> p = buildSeries(m, -1);
    benchmark::DoNotOptimize(p);
  }
  state.counters["series"] = static_cast<double>(m.size());
}

void BM_JsonEncode(benchmark::State& state) {
  const auto& payload = OnePayload();
  size_t bytes = 0;
  for (auto _ : state) {
    absl::StatusOr<JsonText> json = EncodeSeriesJson(payload);
    bytes = json->view().size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
}

// Gzip of the payload's JSON at the level given as the argument (-1: the default).
void BM_Gzip(benchmark::State& state) {
  const std::string& json = PayloadJson();
  size_t packed = 0;
  for (auto _ : state) {
    std::string z = *Gzip(json, static_cast<int>(state.range(0)));
    packed = z.size();
    benchmark::DoNotOptimize(z);
  }
  state.SetBytesProcessed(static_cast<int64_t>(json.size() * state.iterations()));
  state.counters["packed_MB"] = static_cast<double>(packed) / 1e6;
}

void BM_GzipZlib6(benchmark::State& state) {
  const std::string& json = PayloadJson();
  size_t packed = 0;
  for (auto _ : state) {
    uLongf n = compressBound(json.size()) + 32;
    std::string out(n, '\0');
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(json.data()));
    z.avail_in = static_cast<uInt>(json.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(n);
    deflate(&z, Z_FINISH);
    packed = z.total_out;
    deflateEnd(&z);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(json.size() * state.iterations()));
  state.counters["packed_MB"] = static_cast<double>(packed) / 1e6;
}

// The whole step as the dispatcher and sender run it, at the compression level given as the
// argument (-1: the default).
void BM_BuildSeriesAndPack(benchmark::State& state) {
  const auto& m = Snapshot();
  const int level = static_cast<int>(state.range(0));
  size_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (Payload& p : buildSeries(m, -1)) {
      workunit::PendingUnit u(std::move(p));
      absl::Status s =
          u.Pack([level](const std::vector<HostMetrics>& h) { return CompressSeries(h, level); });
      if (!s.ok()) state.SkipWithError("pack failed");
      packed += u.GetPacked().size();
    }
  }
  state.counters["json_MB"] = static_cast<double>(PayloadJson().size()) / 1e6;
  state.counters["packed_MB"] = static_cast<double>(packed) / 1e6;
}

BENCHMARK(BM_BuildSeries)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JsonEncode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Gzip)->Unit(benchmark::kMillisecond)->Iterations(2)->Arg(-1)->Arg(1)->Arg(-2);
BENCHMARK(BM_GzipZlib6)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildSeriesAndPack)->Unit(benchmark::kMillisecond)->Iterations(2)->Arg(-1)->Arg(1);

}  // namespace
}  // namespace rz::series

BENCHMARK_MAIN();
