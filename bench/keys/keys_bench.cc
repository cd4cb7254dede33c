// A minute's processing at many keys, through the agent's own classes: the accumulator
// takes N keys x 60 seconds of observations (a third each counters, derive readings and
// gauges, one observation per key and second), cuts the minute at hh:mm:05 as the
// accumulation loop does, and hands the snapshot over the snapshots queue to a
// delivery::Dispatcher running in a thread of its own (series building, queuePending,
// packing of the units that are full). As in the agent, one tick a minute comes while the
// dispatcher is at work on the snapshot (it is served once the snapshot is queued); the
// dispatcher hands the units to a thread that packs the raw ones as the sender does before
// it posts, and drops them. Units that the tick could not hand over follow as the sender
// takes units; what is still pending when delivery has come to rest waits for the next
// minute's tick, as in the agent.
//
//   keys_bench <keys> [minutes [backlog [regular|random [level]]]]
//       minutes: default 2 (one minute to reach the steady state, then one measured minute;
//       each minute gets one line); backlog: the pending list's length, default 5; values:
//       regular (default) or random (see Stamp); level: the compression level as the option
//       compression-level takes it, default -1 (the compressor's default)
//
// Per minute it prints:
//   heap_used_mib, heap_free_mib   the heap's blocks in use and free (mallinfo2) at the cut
//   rss_cut_mib     resident memory when the minute is cut (the accumulator holding the
//                   minute and 5 seconds of the next)
//   peak_mib        the process's peak (VmHWM) since the minute's first second, the peak
//                   being reset at that second (/proc/self/clear_refs)
//   peak_per_key    (peak - resident memory before the first key) / keys, in bytes
//   snapshot_cpu    CPU seconds (getrusage, all threads) of Aggregator::Snapshot
//   deliver_cpu     CPU seconds from the snapshot's hand-over until every unit of the
//                   minute is packed (building, JSON, gzip, in the dispatcher and the
//                   sender's packing), all threads
//   total_cpu       the two together
//   deliver_s       wall seconds from the snapshot's hand-over until delivery came to rest
//                   (every unit handed over and packed, or the rest waiting for the next tick)
//   units           the units the minute's snapshot made
//   left            the units that the tick could not hand over (the dispatch queue was full)
//   sent            the units the sender got during the minute (those of earlier minutes
//                   included)
//   carried         the units still pending when delivery came to rest: they wait for the
//                   next minute's tick
//   archived        units that a full pending list pushed out to the archive during the
//                   minute (lost without S3)
//   packed_mib      the packed bytes the sender got during the minute
// This sender posts nothing and takes the next unit at once, so `left` and `carried` are
// lower bounds of the agent's.
//
// The agent's defaults are used: backlog 5 (capacity 12), a dispatch queue of 2, the
// default compression level (unless given), no max-query-metrics.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "accum/aggregator.h"
#include "agent/delivery/archive.h"
#include "agent/delivery/dispatcher.h"
#include "agent/workunit/workunit.h"
#include "checkin/state.h"
#include "core/chan.h"
#include "core/fake_clock.h"
#include "core/telemetry/batch.h"
#include "series/codec.h"

namespace rz {
namespace {

constexpr uint32_t kStart = 1700000400;  // a multiple of 60
constexpr size_t kBatch = 1000;

// Counts the ticks reported, and keeps what the dispatcher left waiting for room at the last.
class TickState final : public checkin::State {
 public:
  explicit TickState(const delivery::Dispatcher& d) : d_(d) {}
  void CondOk(bool) override {
    waiting.store(d_.UnitsWaitingForRoom());
    reports.fetch_add(1);
  }
  void Error(std::string_view) override {}
  void Exit() override {}
  std::string Get() override { return ""; }
  std::string Name() override { return "dispatcher"; }
  void Ok() override {}
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(std::string_view) override {}
  void Warn(std::string_view) override {}

  std::atomic<int64_t> reports{0};
  std::atomic<size_t> waiting{0};

 private:
  const delivery::Dispatcher& d_;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status in KiB.
int64_t StatusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = absl::StrCat(field, ":");
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Key {
  uint64_t host;
  std::string name;
  uint8_t type;
};

std::vector<Key> MakeKeys(size_t n) {
  static constexpr uint8_t kTypes[] = {'c', 'd', 'g'};
  static constexpr const char* kFamilies[] = {"mysql.status.innodb_rows_read.",
                                              "host.queries.tagged.", "app.requests.latency_p99.",
                                              "disk.io.sda."};
  std::vector<Key> keys(n);
  for (size_t i = 0; i < n; ++i) {
    keys[i].host = 1000 + i % 50;
    keys[i].name = absl::StrCat(kFamilies[i % 4], i / 50, ".value");
    keys[i].type = kTypes[i % 3];
  }
  return keys;
}

uint64_t Mix(uint64_t x) {  // splitmix64
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

// Every key once at second t. Regular values: counters and derive readings give whole rates
// of a few values, gauges are half few-decimal values, half full-precision ones, repeating
// within the minute (they compress to about 80 bytes a series). Random values, as in
// series_bench: counters 0..4999 a second, derive readings rising by 1..9999, gauges half
// two-decimal and half sevenths of random numbers (about 300 bytes a series).
void Stamp(const std::vector<Key>& keys, uint32_t t, bool random,
           std::vector<telemetry::ObservationBatch>* b) {
  b->resize((keys.size() + kBatch - 1) / kBatch);
  for (size_t i = 0; i < keys.size(); ++i) {
    telemetry::ObservationBatch& batch = (*b)[i / kBatch];
    if (i % kBatch == 0) batch.clear();
    const Key& k = keys[i];
    const uint64_t r = random ? Mix(i * 1000003 + t) : 0;
    double v;
    if (k.type == 'c') {
      v = random ? double(r % 5000) : 1 + (i + t) % 5;
    } else if (k.type == 'd') {
      v = random ? double(t - kStart + 100) * 5000 + double(Mix(i * 1000003 + t) % 5000)
                 : (double(t) - kStart + 100) * double(1 + i % 7);
    } else if (i % 2 == 0) {
      v = random ? double(r % 1000000) / 100 : double(i % 1000) + (t % 60) * 0.25 + 1;
    } else {
      v = random ? double(r % 100000) / 7 : double(i + 1) / double(t % 7 + 3);
    }
    batch.Add(k.host, k.name, v, k.type, ts::Ts(t));
  }
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: keys_bench <keys> [minutes [backlog [regular|random [level]]]]\n");
    return 2;
  }
  const size_t n = std::strtoull(argv[1], nullptr, 10);
  const int minutes = argc > 2 ? std::atoi(argv[2]) : 2;
  const int64_t backlog = argc > 3 ? std::atoll(argv[3]) : 5;
  const bool random = argc > 4 && std::string(argv[4]) == "random";
  const int level = argc > 5 ? std::atoi(argv[5]) : series::kDefaultCompression;

  const std::vector<Key> keys = MakeKeys(n);
  std::vector<telemetry::ObservationBatch> batches;
  Stamp(keys, kStart, random, &batches);
  const int64_t base_kib = StatusKib("VmRSS");

  workunit::CreateBacklog(backlog, std::max<int64_t>(backlog, 12));
  chan::Queue<ts::Ts> ticks(1);
  chan::Queue<telemetry::ObservationMatrix> snapshots(1024);
  chan::Queue<workunit::PendingUnit> dispatch(2);
  chan::Queue<workunit::PendingUnit> retries(14);
  chan::Signal close_dispatch;
  std::atomic<int64_t> archived{0};
  delivery::ArchiveRunner archive(
      [&archived](const delivery::UnitSeries&, std::string) { archived.fetch_add(1); });
  const workunit::Packer packer = [level](const std::vector<series::HostMetrics>& h) {
    return series::CompressSeries(h, level);
  };
  delivery::Dispatcher dispatcher(
      {ticks, snapshots, dispatch, retries, close_dispatch}, workunit::Backlog(), packer,
      [](std::string_view packed) { return series::UncompressSeries(packed); }, archive, {});
  TickState dispatcher_state(dispatcher);
  std::thread dispatcher_thread([&] { dispatcher.Run(dispatcher_state); });

  // The sender's part: packs a raw unit, then (instead of posting it) drops it.
  std::atomic<int64_t> received{0}, packed_bytes{0};
  std::atomic<bool> sender_busy{false};
  std::thread sender_thread([&] {
    while (std::optional<workunit::PendingUnit> unit = dispatch.Receive()) {
      sender_busy.store(true);
      if (!unit->IsPacked()) {
        workunit::updateObsPerHost(unit->raw(), 1);
        if (!unit->Pack(packer).ok()) std::fprintf(stderr, "packing failed\n");
      }
      packed_bytes.fetch_add(static_cast<int64_t>(unit->GetPacked().size()));
      received.fetch_add(1);
      sender_busy.store(false);
    }
  });

  accum::Aggregator aggr;
  FakeClock clock(absl::FromUnixSeconds(kStart));
  aggr.SetClock(clock);
  aggr.Snapshot(ts::Ts(kStart - 60));  // later cuts at hh:mm:05 take each minute
  uint32_t now = kStart;
  std::printf(
      "keys minute heap_used_mib heap_free_mib rss_cut_mib peak_mib peak_per_key snapshot_cpu "
      "deliver_cpu total_cpu deliver_s units left sent carried archived packed_mib\n");
  for (int minute = 0; minute < minutes; ++minute) {
    ResetPeak();
    // From hh:mm:06 to the next hh:mm:05.
    for (int s = 0; s < 60; ++s, ++now) {
      Stamp(keys, now, random, &batches);
      clock.Set(absl::FromUnixSeconds(now));
      for (const auto& b : batches) aggr.Add(b, 1);
    }
    if (minute == 0) {
      // The first minute starts at hh:mm:00; its cut comes with 5 seconds of the next.
      for (int s = 0; s < 6; ++s, ++now) {
        Stamp(keys, now, random, &batches);
        clock.Set(absl::FromUnixSeconds(now));
        for (const auto& b : batches) aggr.Add(b, 1);
      }
    }
    const int64_t rss_cut = StatusKib("VmRSS");
    const struct mallinfo2 heap = mallinfo2();
    const double c0 = CpuSeconds();
    std::vector<telemetry::ObservationMatrix> matrices = aggr.Snapshot(ts::Ts(now - 6));
    const double c1 = CpuSeconds();
    const int64_t carried_before = static_cast<int64_t>(dispatcher.PendingUnits());
    const int64_t before = received.load();
    const int64_t archived_before = archived.load();
    const int64_t bytes_before = packed_bytes.load();
    const auto t1 = std::chrono::steady_clock::now();
    for (auto& m : matrices) snapshots.Send(std::move(m));
    matrices.clear();
    // The minute's tick, once the dispatcher is at work on the snapshot: it is served when
    // the snapshot is queued.
    while (snapshots.size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int64_t reports_before = dispatcher_state.reports.load();
    ticks.Send(ts::Ts(now));
    while (dispatcher_state.reports.load() == reports_before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const size_t left = dispatcher_state.waiting.load();
    // Delivery has come to rest when the sender has nothing in hand or in its queue for
    // 200 ms: everything was handed over, or the rest waits for the next tick.
    auto rest_since = std::chrono::steady_clock::time_point::max();
    for (;;) {
      const auto t = std::chrono::steady_clock::now();
      if (dispatch.size() > 0 || sender_busy.load()) {
        rest_since = std::chrono::steady_clock::time_point::max();
      } else if (rest_since == std::chrono::steady_clock::time_point::max()) {
        rest_since = t;
      } else if (t - rest_since >= std::chrono::milliseconds(200)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double c2 = CpuSeconds();
    const double deliver_s = std::chrono::duration<double>(rest_since - t1).count();
    const int64_t sent = received.load() - before;
    const int64_t carried = static_cast<int64_t>(dispatcher.PendingUnits());
    const int64_t archived_now = archived.load() - archived_before;
    const int64_t units = sent + archived_now + carried - carried_before;
    const int64_t peak = StatusKib("VmHWM");
    std::printf(
        "%zu %d %.1f %.1f %.1f %.1f %.0f %.3f %.3f %.3f %.1f %lld %zu %lld %lld %lld %.1f\n", n,
        minute, (heap.uordblks + heap.hblkhd) / 1048576.0, heap.fordblks / 1048576.0,
        rss_cut / 1024.0, peak / 1024.0, (peak - base_kib) * 1024.0 / n, c1 - c0, c2 - c1, c2 - c0,
        deliver_s, static_cast<long long>(units), left, static_cast<long long>(sent),
        static_cast<long long>(carried), static_cast<long long>(archived_now),
        (packed_bytes.load() - bytes_before) / 1048576.0);
    std::fflush(stdout);
  }
  close_dispatch.Fire();
  ticks.Close();
  dispatcher_thread.join();
  sender_thread.join();
  return 0;
}

}  // namespace
}  // namespace rz

int main(int argc, char** argv) { return rz::Main(argc, argv); }
