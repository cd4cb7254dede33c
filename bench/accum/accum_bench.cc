// Accumulator benchmarks.
//
//   BM_Add/<keys>         ns per observation (counter "ns_per_obs") with that many distinct
//                         keys, a third each of counters, derives and gauges, one observation
//                         per key and second, flushed every minute (outside the timing).
//   BM_Snapshot           one Snapshot of 100,000 metrics with 60 points each.
//   BM_MatrixBaseline     building the same matrix alone (the floor under BM_Snapshot).
//   BM_MapBaseline/<keys> one probe of a plain map with the same keys (the floor under BM_Add).
//   BM_Save, BM_Load      the same state; "bytes" is the size of the saved file.
//   BM_ResidentMemory     resident bytes per metric-minute of that state
//                         ("bytes_per_metric_minute"), measured from /proc/self/statm.
//
// Budgets on the reference machine: Add <= 50 ns per observation at 10,000 keys (compare
// with BM_MapBaseline/10000 of the same run); Snapshot
// < 0.5 s; Save and Load < 2 s each.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "accum/aggregator.h"
#include "benchmark/benchmark.h"
#include "core/fake_clock.h"
#include "core/telemetry/batch.h"

namespace rz::accum {
namespace {

using telemetry::Observation;

constexpr uint32_t kMinute = 1700000400;  // a multiple of 60
constexpr size_t kBatch = 1000;
constexpr size_t kStateMetrics = 100000;

uint8_t TypeOf(size_t i) {
  static constexpr uint8_t kTypes[] = {'c', 'd', 'g'};
  return kTypes[i % 3];
}

// Observations for keys 0..n-1: realistic dotted names of 25 to 35 bytes, 50 hosts.
std::vector<Observation> MakeKeys(size_t n) {
  std::vector<Observation> obs(n);
  for (size_t i = 0; i < n; ++i) {
    obs[i].host = 1000 + i % 50;
    obs[i].name = absl::StrCat("agents.bench.metric_", i / 50, ".value");
    obs[i].type = TypeOf(i);
  }
  return obs;
}

// Sets every observation to second `t` with a value that keeps derive readings rising.
void Stamp(std::vector<Observation>& obs, uint32_t t) {
  for (size_t i = 0; i < obs.size(); ++i) {
    obs[i].timestamp = ts::Ts(t);
    obs[i].value = obs[i].type == 'd' ? (double(t) - kMinute + 100) * (1 + i % 7) : 1 + i % 5;
  }
}

// The batches the listeners hand over (names packed in one buffer per batch), with every
// observation at second `t` and values that keep derive readings rising.
void Stamp(const std::vector<Observation>& keys, uint32_t t,
           std::vector<telemetry::ObservationBatch>* batches) {
  batches->resize((keys.size() + kBatch - 1) / kBatch);
  for (size_t i = 0; i < keys.size(); ++i) {
    telemetry::ObservationBatch& b = (*batches)[i / kBatch];
    if (i % kBatch == 0) b.clear();
    const Observation& k = keys[i];
    b.Add(k.host, k.name, k.type == 'd' ? (double(t) - kMinute + 100) * (1 + i % 7) : 1 + i % 5,
          k.type, ts::Ts(t));
  }
}

void BM_Add(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<Observation> keys = MakeKeys(n);
  std::vector<telemetry::ObservationBatch> batches;
  Aggregator aggr;
  // A first flush at a whole minute, so that later ones at hh:mm:05 cut each minute.
  benchmark::DoNotOptimize(aggr.Snapshot(ts::Ts(kMinute - 60)));
  uint32_t now = kMinute - 1;
  // The clock is read once per batch; it is set between batches, outside the timing.
  FakeClock clock(absl::FromUnixSeconds(now));
  aggr.SetClock(clock);
  // Untimed warm-up: every key exists and, with 10,000 keys, a whole minute has passed and
  // been flushed, so the vectors have reached their steady capacity (no allocation per
  // observation from then on). With a million keys only 3 seconds are warmed up, to keep
  // the set-up short; that timing includes some growth of the vectors.
  const uint32_t warm_up = n <= 100000 ? 66 : 3;
  for (uint32_t i = 0; i < warm_up; ++i, ++now) {
    if (now % 60 == 5) benchmark::DoNotOptimize(aggr.Snapshot(ts::Ts(now - 5)));
    Stamp(keys, now, &batches);
    clock.Set(absl::FromUnixSeconds(now));
    for (const auto& b : batches) aggr.Add(b, 1);
  }
  if (now % 60 == 5) benchmark::DoNotOptimize(aggr.Snapshot(ts::Ts(now - 5)));
  Stamp(keys, now, &batches);
  clock.Set(absl::FromUnixSeconds(now));
  size_t next = 0;
  int64_t added = 0;
  for (auto _ : state) {
    aggr.Add(batches[next], 1);
    added += static_cast<int64_t>(batches[next].size());
    if (++next == batches.size()) {
      state.PauseTiming();
      next = 0;
      ++now;
      // As the accumulation loop does: at hh:mm:05, flush with the minute's start.
      if (now % 60 == 5) benchmark::DoNotOptimize(aggr.Snapshot(ts::Ts(now - 5)));
      Stamp(keys, now, &batches);
      clock.Set(absl::FromUnixSeconds(now));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(added);
  state.counters["ns_per_obs"] = benchmark::Counter(
      static_cast<double>(added) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Pending points of one key at the end: at most 65 when every minute was flushed.
  const Observation& k = keys.front();
  state.counters["pending_points"] =
      static_cast<double>(aggr.Vector({k.host == 0 ? 1 : k.host, k.name})->GetPoints().size());
}

// 100,000 metrics with a point in each second of 12:00 (derives get their first reading
// at 11:59:59); LastFlush is 12:00:00.
std::unique_ptr<Aggregator> BuildState() {
  auto aggr = std::make_unique<Aggregator>();
  FakeClock clock(absl::FromUnixSeconds(kMinute));
  aggr->SetClock(clock);
  benchmark::DoNotOptimize(aggr->Snapshot(ts::Ts(kMinute)));
  std::vector<Observation> obs = MakeKeys(kStateMetrics);
  for (uint32_t t = kMinute - 1; t < kMinute + 60; ++t) {
    clock.Set(absl::FromUnixSeconds(t));
    Stamp(obs, t);
    if (t < kMinute) {
      // Only the derives' first readings fall before the minute.
      std::vector<Observation> first;
      for (const Observation& o : obs) {
        if (o.type == 'd') first.push_back(o);
      }
      aggr->Add(first, 1);
      continue;
    }
    aggr->Add(obs, 1);
  }
  aggr->SetClock(RealClock());  // the fake clock ends here
  return aggr;
}

size_t ResidentBytes() {
  long size = 0, resident = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void BM_ResidentMemory(benchmark::State& state) {
  double per = 0;
  for (auto _ : state) {
    malloc_trim(0);
    size_t before = ResidentBytes();
    std::unique_ptr<Aggregator> aggr = BuildState();
    malloc_trim(0);  // hand back what building needed only for a while
    size_t after = ResidentBytes();
    // Each metric holds one minute of points: 60 per metric.
    per = static_cast<double>(after - before) / kStateMetrics;
    benchmark::DoNotOptimize(aggr.get());
  }
  state.counters["bytes_per_metric_minute"] = per;
}
// Run first, before other benchmarks have grown the heap.
// Registered first, before other benchmarks have grown the heap.
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
// The floor under BM_Add on this machine at this moment: one probe of a plain map with the
// same keys and a write to the value. Compare BM_Add against it run to run.
void BM_MapBaseline(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<Observation> obs = MakeKeys(n);
  telemetry::ObservationKeyMap<uint32_t> map;
  for (const Observation& o : obs) map[o.GetObservationKey()] = 0;
  size_t offset = 0;
  int64_t done = 0;
  for (auto _ : state) {
    const size_t end = std::min(n, offset + kBatch);
    for (size_t i = offset; i < end; ++i) {
      auto it = map.find(obs[i].GetObservationKeyRef());
      it->second = obs[i].timestamp.seconds();
    }
    done += static_cast<int64_t>(end - offset);
    offset = end == n ? 0 : end;
  }
  state.counters["ns_per_obs"] = benchmark::Counter(
      static_cast<double>(done) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MapBaseline)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Add)->Arg(10000)->Arg(1000000)->MinTime(2)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
  size_t points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Aggregator> aggr = BuildState();
    state.ResumeTiming();
    std::vector<telemetry::ObservationMatrix> got = aggr->Snapshot(ts::Ts(kMinute + 65));
    state.PauseTiming();
    points = 0;
    for (const auto& m : got) {
      for (const auto& k : m.GetObservationKeys()) {
        points += m.GetObservationVector(k).GetPoints().size();
      }
    }
    got.clear();
    aggr.reset();
    state.ResumeTiming();
  }
  state.counters["metrics"] = kStateMetrics;
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_Snapshot)->Iterations(3)->Unit(benchmark::kMillisecond);

// The snapshot's matrix built point by point: the same 100,000 keys and 60 points each
// through ObservationMatrix::AddObservation (two hashed lookups a point), the way Snapshot
// built it before it handed each key's points over at once (AddPoints).
void BM_MatrixBaseline(benchmark::State& state) {
  std::vector<Observation> keys = MakeKeys(kStateMetrics);
  for (auto _ : state) {
    telemetry::ObservationMatrix m;
    Observation o;
    for (const Observation& k : keys) {
      o.host = k.host;
      o.name.assign(k.name);
      o.type = k.type;
      for (uint32_t t = kMinute; t < kMinute + 60; ++t) {
        o.timestamp = ts::Ts(t);
        o.value = 1;
        m.AddObservation(o);
      }
    }
    state.PauseTiming();
    { telemetry::ObservationMatrix gone = std::move(m); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MatrixBaseline)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  std::unique_ptr<Aggregator> aggr = BuildState();
  size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream out;
    if (!aggr->Save(out).ok()) state.SkipWithError("Save failed");
    bytes = out.str().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Save)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  std::string saved;
  {
    std::unique_ptr<Aggregator> aggr = BuildState();
    std::ostringstream out;
    if (!aggr->Save(out).ok()) state.SkipWithError("Save failed");
    saved = out.str();
  }
  FakeClock load_clock(absl::FromUnixSeconds(kMinute + 65));
  for (auto _ : state) {
    state.PauseTiming();
    auto aggr = std::make_unique<Aggregator>();
    aggr->SetLoadClock(load_clock);
    std::istringstream in(saved);
    state.ResumeTiming();
    absl::Status s = aggr->Load(in);
    if (!s.ok()) state.SkipWithError(std::string(s.message()).c_str());
    state.PauseTiming();
    if (aggr->size() != kStateMetrics) state.SkipWithError("wrong number of metrics");
    aggr.reset();
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(saved.size());
}
BENCHMARK(BM_Load)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rz::accum

BENCHMARK_MAIN();
