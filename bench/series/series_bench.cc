// The step from a snapshot to packed work units: buildSeries, then Pack (JSON, gzip at the
// default level), for a snapshot of 120000 series of 60 one-second points.
//
// The snapshot: 100 hosts of 1200 metrics each; a third of the metrics carry integer rates
// (0..4999), a third gauges with two decimals, a third rates with full 17-digit precision
// (k/7). Points at seconds 0..59 of one minute.
//
//   build/<dir>/bench/series/series_bench --benchmark_counters_tabular=true
//
// BM_FilterTop ranks the snapshot's query metrics with max-query-metrics 100.
//
// BM_Gzip/<level> compresses the payload's JSON at -1 (the default, 6), 1 and -2 (Huffman
// only); BM_GzipZlib6 compresses it with zlib at level 6: the baseline that the codec's
// compressor is measured against.
//
// The packing budget:
//   BM_PackBudget      per iteration, the compression alone (the payload's JSON through the
//                      core gzip module at the default level) and the whole step (buildSeries
//                      from a snapshot that it consumes, then Pack of every unit) on this
//                      thread's CPU clock, alternating; "overhead_pct" is
//                      100 * (step - compression) / compression, at most 25. paced:1 waits
//                      between the parts as the agent does between minutes; consume:0 builds
//                      from the snapshot read only, as earlier versions did. "build_ms" is the
//                      build's part of the step; "build_faults" and "pack_faults" count the
//                      page faults of the build and of the packing.
//   BM_PackParts       the paced step in its parts ("build_ms", "json_ms", "gzip_ms",
//                      "drop_ms") beside the compression alone ("alone_ms") of the same
//                      iteration; "parts_pct" = 100 * (build + json) / alone, at most 25,
//                      and "with_drop_pct" the same with the drop; "build_faults" and
//                      "json_faults" count the page faults of those two parts.
//   BM_FreshMemory     what a fresh huge-page buffer costs to fill on this machine, after a
//                      pause as the step's buffers are, and right after freeing another.
//   BM_PackPeakMemory  in a child process, the peak resident memory that Pack of the payload
//                      adds ("peak_MB", from VmHWM after resetting it through clear_refs)
//                      beside "json_MB" + "packed_MB"; "peak_ratio" = peak / (json + packed),
//                      at most 1.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agent/series/build_series.h"
#include "agent/workunit/workunit.h"
#include "benchmark/benchmark.h"
#include "platform/memory.h"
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

// Argument 0: from the shared snapshot, read only; 1: from a copy of it that buildSeries
// consumes, as the dispatcher does (the copy is made outside the timing).
void BM_BuildSeries(benchmark::State& state) {
  const auto& m = Snapshot();
  for (auto _ : state) {
    if (state.range(0) == 0) {
      std::vector<Payload> p = buildSeries(m, -1);
      benchmark::DoNotOptimize(p);
    } else {
      state.PauseTiming();
      telemetry::ObservationMatrix copy = m;
      state.ResumeTiming();
      std::vector<Payload> p = buildSeries(std::move(copy), -1);
      benchmark::DoNotOptimize(p);
      state.PauseTiming();
      p.clear();
      state.ResumeTiming();
    }
  }
  state.counters["series"] = static_cast<double>(m.size());
}

// Ranking the snapshot's query metrics (a third of its keys) with max-query-metrics 100.
void BM_FilterTop(benchmark::State& state) {
  const auto& m = Snapshot();
  size_t kept = 0;
  for (auto _ : state) {
    std::vector<telemetry::ObservationKey> top = FilterTop(m, QueryMetricTree(), 100);
    kept = top.size();
    benchmark::DoNotOptimize(top);
  }
  state.counters["kept"] = static_cast<double>(kept);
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

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// What the last BuildAndPack spent building (CPU seconds) and the page faults of both parts.
struct StepParts {
  double build_s = 0;
  long build_faults = 0;
  long pack_faults = 0;
};
StepParts last_step;

long MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// The step as the dispatcher and the sender run it, from a snapshot that the dispatcher owns
// and drops when the series are built; returns the packed bytes. With `consume` the series
// are built as the dispatcher builds them, taking the snapshot's points over; without, from
// the snapshot read only (into one arena per payload), the way of earlier versions.
size_t BuildAndPack(telemetry::ObservationMatrix m, bool consume) {
  const double t0 = ThreadCpuSeconds();
  const long f0 = MinorFaults();
  std::vector<Payload> payloads;
  if (consume) {
    payloads = buildSeries(std::move(m), -1);
  } else {
    payloads = buildSeries(m, -1);
    m = telemetry::ObservationMatrix();
  }
  last_step.build_s = ThreadCpuSeconds() - t0;
  const long f1 = MinorFaults();
  last_step.build_faults = f1 - f0;
  size_t packed = 0;
  for (Payload& p : payloads) {
    workunit::PendingUnit u(std::move(p));
    absl::Status s = u.Pack(
        [](const std::vector<HostMetrics>& h) { return CompressSeries(h, kDefaultCompression); });
    if (!s.ok()) return 0;
    packed += u.GetPacked().size();
  }
  last_step.pack_faults = MinorFaults() - f1;
  return packed;
}

// Arguments: paced (0 or 1), consume (0 or 1). Paced waits 5 s before each timed part: the
// agent packs once a minute, and memory that a process gave back seconds ago may no longer
// be ready to use (on a virtual machine that reports freed pages to its host, each first
// touch of such memory costs a fault in the host as well).
void BM_PackBudget(benchmark::State& state) {
  const auto& m = Snapshot();
  const std::string& json = PayloadJson();
  const bool paced = state.range(0) != 0;
  const bool consume = state.range(1) != 0;
  double gzip_s = 0, step_s = 0, build_s = 0;
  long build_faults = 0, pack_faults = 0;
  for (auto _ : state) {
    // The dispatcher owns the snapshot it packs; the copy stands for it and is not timed.
    telemetry::ObservationMatrix snapshot = m;
    if (paced) sleep(5);
    double t0 = ThreadCpuSeconds();
    std::string z = *gzip::Compress(json, gzip::kDefaultCompression);
    z = std::string();
    double t1 = ThreadCpuSeconds();
    if (paced) sleep(5);
    double t2 = ThreadCpuSeconds();
    const size_t packed = BuildAndPack(std::move(snapshot), consume);
    double t3 = ThreadCpuSeconds();
    if (packed == 0) state.SkipWithError("pack failed");
    gzip_s += t1 - t0;
    step_s += t3 - t2;
    build_s += last_step.build_s;
    build_faults += last_step.build_faults;
    pack_faults += last_step.pack_faults;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["gzip_ms"] = gzip_s / n * 1e3;
  state.counters["step_ms"] = step_s / n * 1e3;
  state.counters["overhead_pct"] = 100 * (step_s - gzip_s) / gzip_s;
  state.counters["build_ms"] = build_s / n * 1e3;
  state.counters["build_faults"] = static_cast<double>(build_faults) / n;
  state.counters["pack_faults"] = static_cast<double>(pack_faults) / n;
}

// Resident bytes now and at the peak since the last reset, from /proc/self/status.
void ReadRss(size_t* rss, size_t* hwm) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) *rss = std::stoull(line.substr(6)) * 1024;
    if (line.rfind("VmHWM:", 0) == 0) *hwm = std::stoull(line.substr(6)) * 1024;
  }
}

void BM_PackPeakMemory(benchmark::State& state) {
  const std::string& json = PayloadJson();
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      // The child: the unit is built before the peak is reset; only Pack is measured.
      std::vector<Payload> all = buildSeries(Snapshot(), -1);
      workunit::PendingUnit u(std::move(all.at(0)));
      size_t rss = 0, hwm = 0, peak = 0;
      ReadRss(&rss, &hwm);
      const size_t before = rss;
      bool reset = false;
      if (std::ofstream c("/proc/self/clear_refs"); c << "5" << std::flush) reset = true;
      absl::Status s = u.Pack(
          [](const std::vector<HostMetrics>& h) { return CompressSeries(h, kDefaultCompression); });
      ReadRss(&rss, &hwm);
      peak = hwm > before ? hwm - before : 0;
      double out[3] = {s.ok() && reset ? static_cast<double>(peak) : -1,
                       s.ok() ? static_cast<double>(u.GetPacked().size()) : 0, 0};
      if (write(fds[1], out, sizeof out) != sizeof out) _exit(1);
      _exit(0);
    }
    close(fds[1]);
    double got[3] = {-1, 0, 0};
    const bool read_ok = read(fds[0], got, sizeof got) == sizeof got;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!read_ok || got[0] < 0) {
      state.SkipWithError("the child could not measure");
      break;
    }
    state.counters["peak_MB"] = got[0] / 1e6;
    state.counters["json_MB"] = static_cast<double>(json.size()) / 1e6;
    state.counters["packed_MB"] = got[1] / 1e6;
    state.counters["peak_ratio"] = got[0] / (static_cast<double>(json.size()) + got[1]);
  }
}

// The paced step in its parts, each on the thread's CPU clock: buildSeries from a consumed
// snapshot, the JSON of every payload, their compression, and dropping the payloads; and, in
// the same iteration after the same pause, the compression alone of a JSON text that stayed
// resident.
void BM_PackParts(benchmark::State& state) {
  const auto& m = Snapshot();
  const std::string& json = PayloadJson();
  double build_s = 0, json_s = 0, gzip_s = 0, drop_s = 0, alone_s = 0;
  long build_faults = 0, json_faults = 0;
  for (auto _ : state) {
    telemetry::ObservationMatrix snapshot = m;
    sleep(5);
    double t0 = ThreadCpuSeconds();
    std::string z = *gzip::Compress(json, gzip::kDefaultCompression);
    z = std::string();
    double t1 = ThreadCpuSeconds();
    alone_s += t1 - t0;
    sleep(5);
    const long f0 = MinorFaults();
    t0 = ThreadCpuSeconds();
    std::vector<Payload> payloads = buildSeries(std::move(snapshot), -1);
    t1 = ThreadCpuSeconds();
    const long f1 = MinorFaults();
    std::vector<JsonText> texts;
    bool ok = true;
    for (const Payload& p : payloads) {
      absl::StatusOr<JsonText> text = EncodeSeriesJson(p);
      ok = ok && text.ok();
      if (text.ok()) texts.push_back(*std::move(text));
    }
    const double t2 = ThreadCpuSeconds();
    const long f2 = MinorFaults();
    size_t packed = 0;
    for (JsonText& t : texts) {
      absl::StatusOr<std::string> z = gzip::Compress(
          t.view(), gzip::kDefaultCompression, [&t] { t = JsonText(platform::LargeBuffer(), 0); });
      ok = ok && z.ok();
      if (z.ok()) packed += z->size();
    }
    const double t3 = ThreadCpuSeconds();
    payloads = std::vector<Payload>();
    const double t4 = ThreadCpuSeconds();
    if (!ok || packed == 0) state.SkipWithError("pack failed");
    build_s += t1 - t0;
    json_s += t2 - t1;
    gzip_s += t3 - t2;
    drop_s += t4 - t3;
    build_faults += f1 - f0;
    json_faults += f2 - f1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["alone_ms"] = alone_s / n * 1e3;
  state.counters["build_ms"] = build_s / n * 1e3;
  state.counters["json_ms"] = json_s / n * 1e3;
  state.counters["gzip_ms"] = gzip_s / n * 1e3;
  state.counters["drop_ms"] = drop_s / n * 1e3;
  state.counters["build_faults"] = static_cast<double>(build_faults) / n;
  state.counters["json_faults"] = static_cast<double>(json_faults) / n;
  // The budget's own figure: what building and writing the JSON add to the compression alone,
  // and the same with the release of the payloads.
  state.counters["parts_pct"] = 100 * (build_s + json_s) / alone_s;
  state.counters["with_drop_pct"] = 100 * (build_s + json_s + drop_s) / alone_s;
}

BENCHMARK(BM_PackBudget)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->ArgNames({"paced", "consume"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0});
BENCHMARK(BM_PackParts)->Unit(benchmark::kMillisecond)->Iterations(3);

// Filling a fresh buffer of 128 MiB with huge pages, as the JSON buffer is filled: after a
// pause of five seconds ("paused_ms_per_MB") and again right after freeing the first
// ("again_ms_per_MB"). On a virtual machine whose host takes back the memory that the guest
// frees (free page reporting), the first costs many times the second: that is what the
// step's fresh memory costs on such a machine unless the memory is kept between minutes.
void BM_FreshMemory(benchmark::State& state) {
  constexpr size_t kBytes = size_t{128} << 20;
  const auto fill = [] {
    platform::LargeBuffer b = platform::LargeBuffer::Allocate(kBytes);
    const double t0 = ThreadCpuSeconds();
    for (size_t i = 0; i < b.size(); i += 4096) b.data()[i] = 1;
    return ThreadCpuSeconds() - t0;
  };
  double paused_s = 0, again_s = 0;
  for (auto _ : state) {
    sleep(5);
    paused_s += fill();
    again_s += fill();
  }
  const double mb_n = static_cast<double>(kBytes >> 20) * static_cast<double>(state.iterations());
  state.counters["paused_ms_per_MB"] = paused_s / mb_n * 1e3;
  state.counters["again_ms_per_MB"] = again_s / mb_n * 1e3;
}

BENCHMARK(BM_FreshMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PackPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildSeries)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(0)->Arg(1);
BENCHMARK(BM_FilterTop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JsonEncode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Gzip)->Unit(benchmark::kMillisecond)->Iterations(2)->Arg(-1)->Arg(1)->Arg(-2);
BENCHMARK(BM_GzipZlib6)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildSeriesAndPack)->Unit(benchmark::kMillisecond)->Iterations(2)->Arg(-1)->Arg(1);

}  // namespace
}  // namespace rz::series

BENCHMARK_MAIN();
