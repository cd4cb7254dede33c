#include "agent/accumulate/accumulate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <system_error>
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

std::string ErrnoText(const char* op, const std::string& path, int err) {
  return absl::StrCat(op, " ", path, ": ", std::strerror(err));
}

// The state file's descriptor as a stream buffer: the file is opened with flags that an
// fstream cannot give. A failed read throws out of underflow, which the istream turns into
// badbit (Load then reports "read error on the state stream").
class FdReadBuf final : public std::streambuf {
 public:
  explicit FdReadBuf(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    ssize_t n;
    do {
      n = ::read(fd_, buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  const int fd_;
  char buf_[64 * 1024];
};

// Writes to a descriptor through a buffer; the first failed write (its errno in error())
// fails every later one, which the ostream shows as badbit.
class FdWriteBuf final : public std::streambuf {
 public:
  explicit FdWriteBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n < static_cast<std::streamsize>(epptr() - pptr())) {
      std::memcpy(pptr(), s, static_cast<size_t>(n));
      pbump(static_cast<int>(n));
      return n;
    }
    if (!Drain() || !WriteAll(s, static_cast<size_t>(n))) return 0;
    return n;
  }
  int sync() override { return Drain() ? 0 : -1; }

 private:
  bool Drain() {
    const size_t n = static_cast<size_t>(pptr() - pbase());
    setp(buf_, buf_ + sizeof buf_);
    return WriteAll(buf_, n);
  }
  bool WriteAll(const char* p, size_t n) {
    while (error_ == 0 && n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return error_ == 0;
  }

  const int fd_;
  int error_ = 0;
  char buf_[64 * 1024];
};

// The name of the temporary files of a save: the path, ".tmp-" and a suffix.
std::string TempPrefix(const std::string& path) { return path + ".tmp-"; }

// Every accumulation loop's observations, for the status record; added to once per batch.
std::atomic<uint64_t> g_observations_received{0};

}  // namespace

uint64_t ObservationsReceived() { return g_observations_received.load(std::memory_order_relaxed); }

StateFile::StateFile(std::string path, std::string legacy, StateFileOps ops)
    : path_(std::move(path)), legacy_(std::move(legacy)), ops_(ops) {}

void StateFile::NotRegular(const std::string& path) {
  disabled_ = true;
  if (warned_) return;
  warned_ = true;
  log::Warnln("state file", path, "is not a regular file: no state is loaded or saved");
}

bool StateFile::LoadFrom(accum::Aggregator& aggr, const std::string& path, bool* missing) {
  *missing = false;
  // Without blocking (a FIFO), without following a final symbolic link, and without
  // becoming the controlling terminal; then only a regular file is read and removed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      log::Debugln("state file", path, "not found");
      *missing = true;
      return false;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      NotRegular(path);  // a symbolic link (ELOOP), a socket (ENXIO), ...
    } else {
      // Nothing was read, so nothing is removed: the save at the end replaces the file.
      log::Warnln("error reading state file:", ErrnoText("open", path, err));
    }
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    NotRegular(path);
    return false;
  }
  bool loaded = false;
  try {
    FdReadBuf buf(fd);
    std::istream in(&buf);
    if (absl::Status s = aggr.Load(in); !s.ok()) {
      log::Warnln("error loading state:", s);
    } else {
      log::Println("loaded state");
      loaded = true;
    }
  } catch (...) {
    log::Warnln("PANIC loading state file:", DescribeCurrentException());
    loaded = false;
  }
  if (::close(fd) != 0) log::Warnln("error closing state file:", ErrnoText("close", path, errno));
  // Removed whether or not it was loaded: a bad file must not block the next start, and a
  // state must never be loaded twice.
  ::unlink(path.c_str());
  return loaded;
}

void StateFile::RemoveLeftovers() {
  const std::filesystem::path p(path_);
  const std::string prefix = TempPrefix(p.filename().string());
  std::error_code ec;
  const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : ".";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    struct stat st;
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(e.path().c_str());
  }
}

bool StateFile::Load(accum::Aggregator& aggr) {
  RemoveLeftovers();
  bool missing = false;
  if (LoadFrom(aggr, path_, &missing)) return true;
  if (!missing || legacy_.empty() || disabled_) return false;
  // The file an earlier version left at the shared default path: moved to this instance's
  // path, then loaded like its own. Of two instances starting together, only one can move it.
  struct stat st;
  if (::lstat(legacy_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::rename(legacy_.c_str(), path_.c_str()) != 0) {
    return false;
  }
  log::Println("state file", legacy_, "of an earlier version taken over as", path_);
  return LoadFrom(aggr, path_, &missing);
}

void StateFile::Save(const accum::Aggregator& aggr) {
  if (disabled_) return;
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    NotRegular(path_);
    return;
  }
  // A new file beside the path (created like fopen would: 0666 before the process's mask).
  std::string tmp;
  int fd = -1;
  int err = 0;
  for (int i = 0; fd < 0 && i < 100; ++i) {
    tmp = absl::StrCat(TempPrefix(path_), getpid(), "-", i);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    err = errno;
    if (fd < 0 && err != EEXIST) break;
  }
  if (fd < 0) {
    log::Warnln("error creating state file:", ErrnoText("open", tmp, err));
    return;
  }
  auto discard = [&] { ::unlink(tmp.c_str()); };
  {
    FdWriteBuf buf(fd);
    std::ostream out(&buf);
    if (absl::Status s = aggr.Save(out); !s.ok()) {
      ::close(fd);
      discard();
      if (buf.error() != 0) {
        log::Warnln("aggr.Save() error saving state:", s, ErrnoText("write", tmp, buf.error()));
      } else {
        log::Warnln("aggr.Save() error saving state:", s);
      }
      return;
    }
  }
  // Closing the file includes getting it to the disk: a state that is not there yet would
  // be lost with the old one by a crash after the rename.
  if ((ops_.fsync != nullptr ? ops_.fsync(fd) : ::fsync(fd)) != 0) {
    err = errno;
    ::close(fd);
    discard();
    log::Warnln("file.Close() error saving state:", ErrnoText("fsync", tmp, err));
    return;
  }
  if (::close(fd) != 0) {
    err = errno;
    discard();
    log::Warnln("file.Close() error saving state:", ErrnoText("close", tmp, err));
    return;
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    err = errno;
    discard();
    log::Warnln("error creating state file:", ErrnoText("rename", tmp, err));
    return;
  }
  // The rename reaches the disk with its directory.
  const std::filesystem::path p(path_);
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  log::Println("accumulate: saved state");
}

bool LoadState(accum::Aggregator& aggr, const std::string& path) {
  return StateFile(path).Load(aggr);
}

void SaveState(const accum::Aggregator& aggr, const std::string& path, StateFileOps ops) {
  StateFile(path, "", ops).Save(aggr);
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
      subscribed_(env.subscribed),
      state_file_(options_.save_file, options_.legacy_save_file) {}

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
    if (!state_file_.Load(*aggr_)) {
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
      g_observations_received.fetch_add(batch->size(), std::memory_order_relaxed);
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
  state_file_.Save(aggr);
}

void Accumulate::Tick(accum::Aggregator& aggr, ts::Ts t) {
  AddSelfMetrics(aggr, t);
  const ts::Ts h = t.Sub(options_.snapshot_backoff);
  // Only minutes that have ended are cut: the flush time is the start of h's minute, so a
  // late tick (the loop was busy, the process stood still, the snapshots queue was full)
  // delays the cut and takes nothing of the running minute. On time (at :05 with the
  // default back-off) h is that start itself.
  const ts::Ts a = h.Floor(60);
  if (last_snapshot_ >= a) return;
  // In the back-off's first seconds after a missed cut (the first tick after a start, or a
  // stop over a whole minute) the next minute has begun: a cut at `a` would take its first
  // seconds from every key whose points all lie in it. The cut then waits until h reaches
  // that minute, a few seconds, and takes both. A back-off of a minute or more always has
  // the next minute running, and cuts at once.
  if (t >= a.Add(60) && options_.snapshot_backoff < 60) return;
  std::vector<telemetry::ObservationMatrix> matrices = aggr.Snapshot(a);
  if (aggr.SeenDelayed()) {
    if (backlog_ == nullptr) backlog_ = &workunit::Backlog();
    backlog_->Expand();
  }
  for (telemetry::ObservationMatrix& m : matrices) out_.Send(std::move(m));
  last_snapshot_ = a;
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
