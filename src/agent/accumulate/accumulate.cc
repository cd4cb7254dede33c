#include "agent/accumulate/accumulate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/panic.h"
#include "log/log.h"

namespace rz::agent {
namespace {

// The accumulator's informational lines go to the process log.
log::Logger& ProcessLogger() {
  static log::Logger* logger = new log::Logger();
  return *logger;
}

ts::Ts ClockSecond(polytick::Clock& clock) { return ts::FromTime(clock.Now()); }

}  // namespace

bool LoadState(accum::Aggregator& aggr, const std::string& path) {
  bool loaded = false;
  std::ifstream in;
  try {
    errno = 0;
    in.open(path, std::ios::binary);
    if (!in.is_open()) {
      const int err = errno;
      if (err == ENOENT) {
        log::Debugln("state file", path, "not found");
      } else {
        log::Warnln("error reading state file:",
                    absl::StrCat("open ", path, ": ", std::strerror(err != 0 ? err : EIO)));
      }
    } else if (absl::Status st = aggr.Load(in); !st.ok()) {
      log::Warnln("error loading state:", st);
    } else {
      log::Println("loaded state");
      loaded = true;
    }
  } catch (...) {
    log::Warnln("PANIC loading state file:", DescribeCurrentException());
    loaded = false;
  }
  if (in.is_open()) {
    // Load leaves the stream's eof/fail bits set when it read to the end or stopped on bad
    // data; clear them so that only a failure of the close itself is reported.
    in.clear();
    errno = 0;
    in.close();
    if (in.fail()) {
      const int err = errno != 0 ? errno : EIO;
      log::Warnln("error closing state file:",
                  absl::StrCat("close ", path, ": ", std::strerror(err)));
    }
  }
  // Removed whether or not it was loaded: a bad file must not block the next start, and a
  // state must never be loaded twice.
  std::remove(path.c_str());
  return loaded;
}

void SaveState(const accum::Aggregator& aggr, const std::string& path) {
  // An ofstream creates the file like fopen: permissions 0666 before the process's mask.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    const int err = errno != 0 ? errno : EIO;
    log::Warnln("error creating state file:",
                absl::StrCat("open ", path, ": ", std::strerror(err)));
    return;
  }
  if (absl::Status st = aggr.Save(out); !st.ok()) {
    out.close();
    log::Warnln("aggr.Save() error saving state:", st);
    return;
  }
  errno = 0;
  out.close();
  if (out.fail()) {
    const int err = errno != 0 ? errno : EIO;
    log::Warnln("file.Close() error saving state:",
                absl::StrCat("close ", path, ": ", std::strerror(err)));
    return;
  }
  log::Println("accumulate: saved state");
}

Accumulate::Accumulate(ingest::BatchQueue& in, SnapshotQueue& out, checkin::State& state,
                       AccumulateOptions options, AccumulateEnv env)
    : in_(in),
      out_(out),
      state_(&state),
      options_(std::move(options)),
      clock_(env.clock != nullptr ? *env.clock : polytick::RealClock()),
      get_stats_(env.get_stats ? std::move(env.get_stats)
                               : std::function<api::ClientStats()>([] { return api::GetStats(); })),
      udp_dropped_(env.udp_dropped ? std::move(env.udp_dropped) : std::function<uint64_t()>([] {
        return ingest::DroppedDatagrams();
      })),
      backlog_(env.backlog),
      tally_(env.tally != nullptr ? *env.tally : workunit::ObsPerHost()),
      subscribed_(env.subscribed) {}

void Accumulate::Run(checkin::State& state) {
  state_ = &state;
  Run();
}

void Accumulate::Run() {
  // The accumulator lives across re-runs of the body: a task restarted after a failure
  // keeps what it had accumulated (the state file is gone after the first start).
  if (aggr_ == nullptr) {
    aggr_ = std::make_unique<accum::Aggregator>(accum::NewAggregator());
    aggr_->SetClock(clock_);
    aggr_->SetLoadClock(clock_);
    if (!LoadState(*aggr_, options_.save_file)) {
      *aggr_ = accum::NewAggregator();
      aggr_->SetClock(clock_);
      aggr_->SetLoadClock(clock_);
    }
    aggr_->SetLogger(&ProcessLogger());
    aggr_->SetDelayed({std::begin(kDelayedPrefixes), std::end(kDelayedPrefixes)});
  }
  accum::Aggregator& aggr = *aggr_;

  std::unique_ptr<polytick::Ticker> ticker =
      polytick::New(absl::Seconds(1), absl::Milliseconds(200), clock_);
  std::shared_ptr<polytick::Subscriber> snapshotter = ticker->Subscribe("snapshotter");
  chan::Queue<absl::Time>& ticks = snapshotter->C();
  if (subscribed_ != nullptr) subscribed_->Fire();
  struct Release {
    polytick::Subscriber& sub;
    polytick::Ticker& ticker;
    ~Release() {
      sub.Unsubscribe();
      ticker.Stop();
    }
  } release{*snapshotter, *ticker};

  for (;;) {
    std::optional<telemetry::ObservationBatch> batch;
    std::optional<absl::Time> tick;
    const int ready = chan::Select().Receive(in_, &batch).Receive(ticks, &tick).Wait();
    if (ready == 0) {
      if (!batch) break;  // the listeners have ended
      if (batch->empty()) continue;
      metrics_seen_ += batch->size();
      observations_total_ += batch->size();
      aggr.Add(*batch, options_.host_id);
      // The lines of one datagram nearly always share a host: one set insert per run.
      uint64_t last_host = 0;
      for (size_t i = 0; i < batch->size(); ++i) {
        const uint64_t host = (*batch)[i].host;
        if (i == 0 || host != last_host) hosts_seen_.insert(host);
        last_host = host;
      }
      continue;
    }
    // Only this task stops the private ticker, so its queue closes only on a fault.
    if (!tick) Panic("accumulate: snapshotter ticks closed");
    Tick(aggr, ts::FromTime(*tick));
  }

  log::Println("accumulate: incoming closed; saving state");
  log::Println("accumulate:", observations_total_, "observations received since start");
  SaveState(aggr, options_.save_file);
}

void Accumulate::Tick(accum::Aggregator& aggr, ts::Ts t) {
  AddSelfMetrics(aggr, t);
  const ts::Ts h = t.Sub(options_.snapshot_backoff);
  if (last_snapshot_ < h.Floor(60)) {
    std::vector<telemetry::ObservationMatrix> matrices = aggr.Snapshot(h);
    if (aggr.SeenDelayed()) {
      if (backlog_ == nullptr) backlog_ = &workunit::Backlog();
      backlog_->Expand();
    }
    for (telemetry::ObservationMatrix& m : matrices) out_.Send(std::move(m));
    last_snapshot_ = h;
  }
}

void Accumulate::AddSelfMetrics(accum::Aggregator& aggr, ts::Ts t) {
  using telemetry::kCounter;
  using telemetry::kDerive;
  using telemetry::kGauge;
  const uint64_t own = options_.host_id;
  std::vector<telemetry::Observation> obs;
  auto add = [&](uint64_t host, const char* name, double value, uint8_t type) {
    obs.push_back(telemetry::Observation{host, name, value, type, t, 0});
  };

  const api::ClientStats stats = get_stats_();
  const uint64_t r = stats.requests;
  const uint64_t b = stats.bytes;
  add(own, kBeacon, 1, kGauge);
  add(own, kMetricsSeen, static_cast<double>(metrics_seen_), kGauge);
  add(own, kOwnReqCount, static_cast<double>(r), kDerive);
  add(own, kAllReqCount, static_cast<double>(r - prev_req_count_), kCounter);
  prev_req_count_ = r;
  // The drops of the past second, as a counter (0 when none: the series shows that the
  // listeners kept up).
  const uint64_t dropped = udp_dropped_();
  add(own, kUdpDropped, static_cast<double>(dropped - prev_udp_dropped_), kCounter);
  prev_udp_dropped_ = dropped;

  uint64_t m = 0;
  if (auto it = stats.bytes_by_group.find("metrics"); it != stats.bytes_by_group.end()) {
    m = it->second;
  }
  double other = static_cast<double>(b - m - prev_other_bytes_);

  if (m != prev_metrics_bytes_) {
    const uint64_t d = m - prev_metrics_bytes_;
    prev_metrics_bytes_ = m;
    // Take replaces the tally with an empty one under its mutex, whether or not it is used.
    const absl::flat_hash_map<uint64_t, int64_t> tally = tally_.Take();
    int64_t sum = 0;
    for (const auto& [host, count] : tally) sum += count;
    if (sum > 0) {
      for (const auto& [host, count] : tally) {
        const double share =
            static_cast<double>(count) * (static_cast<double>(d) / static_cast<double>(sum));
        if (host == own) {
          other += share;
        } else {
          add(host, kAllBytesSent, share, kCounter);
        }
        add(host, kMetricsBytesSent, share, kGauge);
      }
    }
  }
  if (other > 0) {
    prev_other_bytes_ = b - m;
    add(own, kOwnBytesSent, other, kGauge);
    add(own, kAllBytesSent, other, kCounter);
  }
  for (uint64_t host : hosts_seen_) {
    if (host != 0 && host != own) add(host, kBeacon, 1, kGauge);
  }
  hosts_seen_.clear();
  aggr.Add(absl::MakeConstSpan(obs), own);

  if (metrics_seen_ != 0) {
    state_->Ok();
    idle_seconds_ = 0;
    metrics_seen_ = 0;
    return;
  }
  ++idle_seconds_;
  if (idle_seconds_ < 60) {
    state_->Warn("");
    return;
  }
  state_->Error("");
  if (idle_seconds_ % 60 == 0) {
    log::Warnln("accumulate: no metrics in the past", idle_seconds_, "seconds");
  }
}

void sendRandomTicks(uint64_t host_id, uint32_t period, chan::Queue<absl::Time>& ticks,
                     DispatchTickQueue& out, polytick::Clock& clock) {
  const uint32_t seed = static_cast<uint32_t>(host_id);
  ts::Ts next;
  while (std::optional<absl::Time> tick = ticks.Receive()) {
    ts::Ts t = ts::FromTime(*tick);
    if (next.seconds() != 0 && t < next) continue;
    if (!out.TrySend(std::move(t))) log::Warnf("Dropped tick at %d", t.seconds());
    next = ClockSecond(clock).Ceil(period).RandomlyWithin(period, {seed});
  }
}

}  // namespace rz::agent
