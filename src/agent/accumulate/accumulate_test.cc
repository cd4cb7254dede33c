#include "agent/accumulate/accumulate.h"

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "checkin/testing/recording_state.h"
#include "core/gzip/gzip.h"
#include "core/polytick/fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/log.h"
#include "log/testing/captured_log.h"
#include "log/testing/child_run.h"

namespace rz::agent {
namespace {

using ::rz::testing::ChildRun;
using ::rz::testing::RunInChild;
using telemetry::ObservationKeyRef;
using telemetry::ObservationMatrix;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint64_t kOwn = 42;
// A whole minute.
constexpr uint32_t kMinute = 1700000040;
static_assert(kMinute % 60 == 0);
// How long the loop may take to report on a tick.
constexpr auto kReportWait = std::chrono::seconds(10);

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class AccumulateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "rz_accumulate_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    save_file_ = dir_ + "/aggregator.dat";
  }
  void TearDown() override {
    Stop();
    std::filesystem::remove_all(dir_);
  }

  // Starts the loop with the fake clock at `start` (whole seconds); returns after the
  // first tick, at `start`, has been handled.
  void Start(uint32_t start, uint32_t backoff = 5) {
    clock_ = std::make_unique<polytick::FakeClock>(absl::FromUnixSeconds(start));
    clock_->HoldStart();
    AccumulateEnv env;
    env.clock = clock_.get();
    env.get_stats = [this] {
      std::lock_guard<std::mutex> l(stats_mu_);
      return stats_;
    };
    env.udp_dropped = [this] { return udp_dropped_.load(); };
    env.backlog = &backlog_;
    env.tally = &tally_;
    subscribed_ = std::make_unique<chan::Signal>();  // one per run
    env.subscribed = subscribed_.get();
    const size_t reports_before = state_.Reports().size();
    task_ = std::make_unique<Accumulate>(
        *in_, out_, state_,
        AccumulateOptions{.host_id = kOwn, .snapshot_backoff = backoff, .save_file = save_file_},
        std::move(env));
    thread_ = std::thread([this] { task_->Run(); });
    subscribed_->Wait();
    clock_->ReleaseStart();
    reports_ = reports_before + 1;
    ASSERT_TRUE(state_.WaitFor(reports_, kReportWait)) << "the first tick was not handled";
    Barrier();
    now_ = start;
  }

  // One tick of the private ticker, one second later; returns once it was handled.
  void Tick() {
    ASSERT_TRUE(clock_->Tick());
    ++now_;
    ++reports_;
    ASSERT_TRUE(state_.WaitFor(reports_, kReportWait));
    ASSERT_EQ(state_.Reports().size(), reports_);
    Barrier();
  }
  // Returns once the loop has finished what it was doing: the health report comes before
  // the snapshot step of a tick.
  void Barrier() {
    in_->Send(telemetry::ObservationBatch());
    in_->Send(telemetry::ObservationBatch());  // taken only after the loop went round
  }
  void TickUntil(uint32_t t) {
    while (now_ < t) Tick();
  }

  // Hands a batch over; returns once the loop has folded it in.
  void Feed(telemetry::ObservationBatch batch) {
    in_->Send(std::move(batch));
    Barrier();
  }

  void SetStats(uint64_t requests, uint64_t bytes, uint64_t metrics_bytes) {
    std::lock_guard<std::mutex> l(stats_mu_);
    stats_.requests = requests;
    stats_.bytes = bytes;
    stats_.bytes_by_group = {{"metrics", metrics_bytes}};
  }

  // Closes the input and waits for the loop to save and end.
  void Stop() {
    if (!thread_.joinable()) return;
    in_->Close();
    thread_.join();
  }
  // Stops the loop and starts another run (a restart of the program) at `start`; what the
  // first run put on the queue of snapshots stays there.
  void Restart(uint32_t start) {
    Stop();
    in_ = std::make_unique<ingest::BatchQueue>(1);
    Start(start);
  }

  // A tick at `t` after the ticks between were missed (the process stood still).
  void LateTick(uint32_t t) {
    ASSERT_GT(t, now_ + 1);
    chan::Signal never;
    clock_->Sleep(absl::Seconds(t - now_ - 1), never);
    now_ = t - 1;
    Tick();
  }

  // One gauge observation of host 7 at `t`, folded in.
  void Gauge(uint32_t t, double v, std::string_view name = "app.g") {
    telemetry::ObservationBatch b;
    b.Add(7, name, v, telemetry::kGauge, ts::Ts(t));
    Feed(std::move(b));
  }

  std::vector<ObservationMatrix> TakeSnapshots() {
    std::vector<ObservationMatrix> out;
    ObservationMatrix m;
    while (out_.TryReceive(&m) == chan::RecvStatus::kOk) out.push_back(std::move(m));
    return out;
  }

  static std::vector<uint32_t> Times(const ObservationMatrix& m, uint64_t host,
                                     std::string_view name) {
    std::vector<uint32_t> out;
    if (const auto* p = m.FindPoints(ObservationKeyRef{host, name})) {
      for (const auto& d : *p) out.push_back(d.timestamp.seconds());
    }
    return out;
  }
  static std::vector<double> Values(const ObservationMatrix& m, uint64_t host,
                                    std::string_view name) {
    std::vector<double> out;
    if (const auto* p = m.FindPoints(ObservationKeyRef{host, name})) {
      for (const auto& d : *p) out.push_back(double{d.value});
    }
    return out;
  }

  std::string dir_, save_file_;
  rz::testing::CapturedLog log_{6, rz::testing::CapturedLog::Form::kWhole};
  std::unique_ptr<ingest::BatchQueue> in_ = std::make_unique<ingest::BatchQueue>(1);
  SnapshotQueue out_{1024};
  checkin::testing::RecordingState state_{"accumulate"};
  workunit::aggregatorBacklog backlog_{5, 12};
  workunit::SeriesTally tally_;
  std::mutex stats_mu_;
  api::ClientStats stats_;
  std::atomic<uint64_t> udp_dropped_{0};
  std::unique_ptr<chan::Signal> subscribed_;
  std::unique_ptr<polytick::FakeClock> clock_;
  std::unique_ptr<Accumulate> task_;
  std::thread thread_;
  size_t reports_ = 0;
  uint32_t now_ = 0;
};

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t t = from; t < to; ++t) v.push_back(t);
  return v;
}

TEST_F(AccumulateTest, SnapshotsAtTheBackOffSecondOfEveryMinute) {
  Start(kMinute - 10);  // the first tick already snapshots, which flushes nothing
  EXPECT_TRUE(TakeSnapshots().empty());
  TickUntil(kMinute + 4);
  EXPECT_TRUE(TakeSnapshots().empty());
  Tick();  // hh:mm:05
  std::vector<ObservationMatrix> first = TakeSnapshots();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Times(first[0], kOwn, kBeacon), Range(kMinute - 10, kMinute));
  TickUntil(kMinute + 64);
  EXPECT_TRUE(TakeSnapshots().empty());
  Tick();
  std::vector<ObservationMatrix> second = TakeSnapshots();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(Times(second[0], kOwn, kBeacon), Range(kMinute, kMinute + 60));
}

std::vector<uint32_t> Concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(AccumulateTest, ALateTickCutsOnlyTheMinutesThatEnded) {
  Start(kMinute - 10);
  TickUntil(kMinute + 5);  // the first flush, at the minute
  ASSERT_EQ(TakeSnapshots().size(), 1u);
  Gauge(kMinute + 30, 1);
  TickUntil(kMinute + 62);
  Gauge(kMinute + 61, 2);
  // The process stands still from :02 to :09: the ticks of :03 to :08, the snapshot's
  // among them, never come.
  LateTick(kMinute + 69);
  std::vector<ObservationMatrix> snaps = TakeSnapshots();
  ASSERT_EQ(snaps.size(), 1u);  // the minute that ended, and nothing of the running one
  EXPECT_EQ(Times(snaps[0], kOwn, kBeacon), Range(kMinute, kMinute + 60));
  EXPECT_EQ(Times(snaps[0], 7, "app.g"), std::vector<uint32_t>{kMinute + 30});
  EXPECT_EQ(log_.Matching(absl::StrCat("flushing observations at timestamp ", kMinute + 60,
                                       " with LastFlush ", kMinute, "\n"))
                .size(),
            1u);

  // The running minute goes on and is cut whole at its time.
  Gauge(kMinute + 70, 3);
  TickUntil(kMinute + 125);
  snaps = TakeSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(Times(snaps[0], kOwn, kBeacon),
            Concat(Range(kMinute + 60, kMinute + 63), Range(kMinute + 69, kMinute + 120)));
  EXPECT_EQ(Times(snaps[0], 7, "app.g"), (std::vector<uint32_t>{kMinute + 61, kMinute + 70}));
  EXPECT_TRUE(log_.Matching("is stale").empty());
}

TEST_F(AccumulateTest, AFirstTickInTheBackOffOfANewMinuteCutsNothingThatRuns) {
  // The first tick comes at :02 (h = :57 of the minute before), with the running minute's
  // first observation already in.
  Start(kMinute + 2);
  Gauge(kMinute + 2, 1);
  TickUntil(kMinute + 65);
  std::vector<ObservationMatrix> snaps = TakeSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(Times(snaps[0], kOwn, kBeacon), Range(kMinute + 2, kMinute + 60));
  EXPECT_EQ(Times(snaps[0], 7, "app.g"), std::vector<uint32_t>{kMinute + 2});
  EXPECT_TRUE(log_.Matching("is stale").empty());
}

TEST_F(AccumulateTest, AStopSecondsAfterTheStartLosesNothing) {
  Start(kMinute + 10);
  Gauge(kMinute + 11, 5);
  TickUntil(kMinute + 12);
  Restart(kMinute + 14);  // stopped 2 s after the start, before any minute was cut
  EXPECT_EQ(log_.Matching("loaded state").size(), 1u);
  EXPECT_TRUE(log_.Matching("error loading state").empty());
  TickUntil(kMinute + 65);
  std::vector<ObservationMatrix> snaps = TakeSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(Times(snaps[0], 7, "app.g"), std::vector<uint32_t>{kMinute + 11});
  EXPECT_EQ(Times(snaps[0], kOwn, kBeacon),
            Concat(Range(kMinute + 10, kMinute + 13), Range(kMinute + 14, kMinute + 60)));
}

TEST_F(AccumulateTest, LoadedStateOfAnEarlierMinuteIsFlushedOnTheFirstTick) {
  {
    accum::Aggregator aggr = accum::NewAggregator();
    polytick::FakeClock clock(absl::FromUnixSeconds(kMinute - 60));
    aggr.SetClock(clock);
    ASSERT_TRUE(aggr.Snapshot(ts::Ts(kMinute - 60)).empty());
    chan::Signal never;
    for (uint32_t t = kMinute - 60; t < kMinute - 50; ++t) {
      if (t > kMinute - 60) clock.Sleep(absl::Seconds(1), never);
      telemetry::ObservationBatch b;
      b.Add(7, "disk.used", t, telemetry::kGauge, ts::Ts(t));
      aggr.Add(b, kOwn);
    }
    std::ofstream f(save_file_, std::ios::binary);
    ASSERT_TRUE(aggr.Save(f).ok());
  }
  Start(kMinute + 33);  // h = :28: the minutes before it have ended
  EXPECT_EQ(log_.Matching("loaded state").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(save_file_));
  std::vector<ObservationMatrix> snaps = TakeSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(Times(snaps[0], 7, "disk.used"), Range(kMinute - 60, kMinute - 50));
  // Cut at the start of the running minute, which keeps its first seconds.
  EXPECT_FALSE(log_.Matching(absl::StrCat("flushing observations at timestamp ", kMinute,
                                          " with LastFlush ", kMinute - 60))
                   .empty());
  TickUntil(kMinute + 65);
  snaps = TakeSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(Times(snaps[0], kOwn, kBeacon), Range(kMinute + 33, kMinute + 60));
}

TEST_F(AccumulateTest, SilenceTurnsToErrorWithAWarningEachFullMinute) {
  Start(kMinute);
  TickUntil(kMinute + 58);
  ASSERT_TRUE(state_.WaitFor(reports_, kReportWait));
  std::vector<std::string> reports = state_.Statuses();
  ASSERT_EQ(reports.size(), 59u);
  for (const auto& r : reports) EXPECT_EQ(r, "Warn");
  Tick();  // the 60th silent tick
  EXPECT_EQ(state_.Get(), "Error");
  EXPECT_EQ(log_.Matching("accumulate: no metrics in the past").size(), 1u);
  EXPECT_THAT(log_.Matching("accumulate: no metrics in the past")[0], HasSubstr("[WARN] pid["));
  EXPECT_THAT(log_.Matching("accumulate: no metrics in the past")[0],
              HasSubstr("accumulate: no metrics in the past 60 seconds\n"));
  TickUntil(kMinute + 118);
  EXPECT_EQ(state_.Get(), "Error");
  EXPECT_EQ(log_.Matching("accumulate: no metrics in the past").size(), 1u);
  Tick();
  EXPECT_EQ(log_.Matching("accumulate: no metrics in the past 120 seconds").size(), 1u);

  telemetry::ObservationBatch b;
  b.Add(7, "a.b", 1, telemetry::kGauge, ts::Ts(now_));
  Feed(std::move(b));
  Tick();
  EXPECT_EQ(state_.Get(), "OK");
  Tick();
  EXPECT_EQ(state_.Get(), "Warn");
}

TEST_F(AccumulateTest, SelfMetricsCountRequestsSeenMetricsAndBeacons) {
  Start(kMinute - 10);
  const uint64_t requests[] = {0, 10, 13, 20, 20, 26};
  const uint64_t dropped[] = {0, 0, 5, 5, 12, 12};  // the listeners' running count
  for (size_t i = 1; i < std::size(requests); ++i) {
    SetStats(requests[i], 0, 0);
    udp_dropped_ = dropped[i];
    if (i == 2) {
      telemetry::ObservationBatch b;
      b.Add(7, "a.b", 1, telemetry::kGauge, ts::Ts(now_));
      b.Add(0, "own.metric", 1, telemetry::kGauge, ts::Ts(now_));
      b.Add(9, "c.d", 1, telemetry::kGauge, ts::Ts(now_));
      Feed(std::move(b));
    }
    Tick();
  }
  TickUntil(kMinute + 5);
  std::vector<ObservationMatrix> snaps = TakeSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  const ObservationMatrix& m = snaps[0];
  // The change since the previous tick, as a counter of one second (the accumulator keeps
  // no zero points).
  EXPECT_THAT(Values(m, kOwn, kAllReqCount), ElementsAre(10, 3, 7, 6));
  EXPECT_EQ(Times(m, kOwn, kAllReqCount),
            (std::vector<uint32_t>{kMinute - 9, kMinute - 8, kMinute - 7, kMinute - 5}));
  // The running count as a derive: requests per second between readings.
  EXPECT_THAT(Values(m, kOwn, kOwnReqCount), ElementsAre(10, 3, 7, 6));
  // Dropped datagrams likewise: the change of the listeners' count, as a counter.
  EXPECT_THAT(Values(m, kOwn, kUdpDropped), ElementsAre(5, 7));
  EXPECT_EQ(Times(m, kOwn, kUdpDropped), (std::vector<uint32_t>{kMinute - 8, kMinute - 6}));
  // The three observations were seen in the second before the third tick, and the count
  // starts again from 0 after each tick.
  EXPECT_THAT(Values(m, kOwn, kMetricsSeen), ElementsAre(3));
  EXPECT_EQ(Times(m, kOwn, kMetricsSeen), std::vector<uint32_t>{kMinute - 8});
  // Beacons for every other host seen in that second, none for host 0.
  EXPECT_EQ(Times(m, 7, kBeacon), std::vector<uint32_t>{kMinute - 8});
  EXPECT_EQ(Times(m, 9, kBeacon), std::vector<uint32_t>{kMinute - 8});
  EXPECT_TRUE(Times(m, 0, kBeacon).empty());
  EXPECT_EQ(Times(m, kOwn, kBeacon), Range(kMinute - 10, kMinute));
}

TEST_F(AccumulateTest, MetricsBytesAreSharedByTheTallyOfSeries) {
  Start(kMinute - 10);
  auto host = [](uint64_t id, size_t series) {
    series::HostMetrics h;
    h.host = id;
    h.metrics.resize(series);
    return h;
  };
  tally_.Update({host(kOwn, 9), host(7, 3)}, kOwn);
  SetStats(1, 400, 400);
  Tick();  // at kMinute - 9
  // The tally was taken and emptied.
  EXPECT_TRUE(tally_.Take().empty());
  SetStats(2, 450, 400);  // 50 other bytes, no new metrics bytes
  Tick();
  TickUntil(kMinute + 5);
  std::vector<ObservationMatrix> snaps = TakeSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  const ObservationMatrix& m = snaps[0];
  EXPECT_THAT(Values(m, kOwn, kOwnBytesSent), ElementsAre(300, 50));
  EXPECT_EQ(Times(m, kOwn, kOwnBytesSent), (std::vector<uint32_t>{kMinute - 9, kMinute - 8}));
  EXPECT_THAT(Values(m, 7, kAllBytesSent), ElementsAre(100));
  EXPECT_THAT(Values(m, kOwn, kMetricsBytesSent), ElementsAre(300));
  EXPECT_THAT(Values(m, 7, kMetricsBytesSent), ElementsAre(100));
  EXPECT_EQ(Times(m, 7, kMetricsBytesSent), std::vector<uint32_t>{kMinute - 9});
  // The own host's share is counted with its other bytes.
  EXPECT_THAT(Values(m, kOwn, kAllBytesSent), ElementsAre(300, 50));
}

TEST_F(AccumulateTest, DelayedMetricsExpandTheBacklog) {
  Start(kMinute - 10);
  telemetry::ObservationBatch b;
  b.Add(7, "aws.ec2.cpu", 1, telemetry::kGauge, ts::Ts(now_));
  Feed(std::move(b));
  TickUntil(kMinute + 5);
  EXPECT_EQ(backlog_.Len(), 12);
  EXPECT_EQ(log_.Matching("backlog: resizing from 5 to 12").size(), 1u);
}

TEST_F(AccumulateTest, StateIsSavedAtTheEndAndLoadsInTheNextRun) {
  Start(kMinute - 10);
  TickUntil(kMinute + 5);  // a flush: the saved state has a recent LastFlush
  telemetry::ObservationBatch b;
  b.Add(7, "a.b", 5, telemetry::kCounter, ts::Ts(now_));
  Feed(std::move(b));
  Tick();
  Stop();
  EXPECT_EQ(log_.Matching("accumulate: incoming closed; saving state").size(), 1u);
  EXPECT_EQ(log_.Matching("accumulate: 1 observations received since start").size(), 1u);
  EXPECT_EQ(log_.Matching("accumulate: saved state").size(), 1u);
  struct stat st;
  ASSERT_EQ(stat(save_file_.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  accum::Aggregator loaded = accum::NewAggregator();
  polytick::FakeClock load_clock(absl::FromUnixSeconds(kMinute + 10));
  loaded.SetLoadClock(load_clock);
  ASSERT_TRUE(LoadState(loaded, save_file_));
  EXPECT_FALSE(std::filesystem::exists(save_file_));
  ASSERT_NE(loaded.Vector(ObservationKeyRef{7, "a.b"}), nullptr);
  EXPECT_EQ(loaded.LastFlush(), ts::Ts(kMinute));
}

TEST_F(AccumulateTest, StateFileIsRemovedAfterEveryStart) {
  struct Case {
    const char* name;
    std::string content;  // written to the state file; "-" for none
    const char* logged;   // a line expected in the log
  };
  std::vector<Case> cases = {
      {"not gzip", "this is not a state", "error loading state:"},
      {"empty", "", "error loading state:"},
  };
  // A run stopped before its first flush saves LastFlush 0; a state is judged by its newest
  // second then, here long ago.
  std::string never_flushed;
  {
    accum::Aggregator aggr = accum::NewAggregator();
    polytick::FakeClock clock(absl::FromUnixSeconds(kMinute));
    aggr.SetClock(clock);
    telemetry::ObservationBatch b;
    b.Add(7, "a.b", 5, telemetry::kCounter, ts::Ts(kMinute));
    aggr.Add(b, kOwn);
    std::ostringstream out;
    ASSERT_TRUE(aggr.Save(out).ok());
    never_flushed = out.str();
  }
  cases.push_back({"never flushed", never_flushed, "error loading state: LastFlush is too old"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content != "-") std::ofstream(save_file_, std::ios::binary) << c.content;
    accum::Aggregator aggr = accum::NewAggregator();
    EXPECT_FALSE(LoadState(aggr, save_file_));
    EXPECT_FALSE(std::filesystem::exists(save_file_));
    EXPECT_FALSE(log_.Matching(c.logged).empty());
    EXPECT_EQ(aggr.size(), 0u);
    // Reading to the end or stopping on bad data is not a failure to close the file.
    EXPECT_TRUE(log_.Matching("error closing state file:").empty());
  }
  // The task itself starts empty after a bad file, and still runs.
  std::ofstream(save_file_, std::ios::binary) << "garbage";
  Start(kMinute - 10);
  EXPECT_FALSE(std::filesystem::exists(save_file_));
  EXPECT_EQ(state_.Get(), "Warn");
}

TEST_F(AccumulateTest, AMissingStateFileIsOnlyADebugLine) {
  accum::Aggregator aggr = accum::NewAggregator();
  EXPECT_FALSE(LoadState(aggr, save_file_));
  EXPECT_THAT(
      log_.Matching("state file"),
      ElementsAre(AllOf(HasSubstr("[DEBUG] "),
                        HasSubstr(absl::StrCat("] state file ", save_file_, " not found\n")))));
  EXPECT_TRUE(log_.Matching("[WARN]").empty());
}

TEST_F(AccumulateTest, AStateFileThatCannotBeReadIsAWarning) {
  // A path through a regular file.
  const std::string plain = dir_ + "/plain";
  std::ofstream(plain) << "x";
  accum::Aggregator aggr = accum::NewAggregator();
  EXPECT_FALSE(LoadState(aggr, plain + "/aggregator.dat"));
  EXPECT_THAT(log_.Matching("error reading state file:"),
              ElementsAre(HasSubstr(absl::StrCat("[WARN] pid[", getpid(),
                                                 "] error reading state file: open ", plain,
                                                 "/aggregator.dat: Not a directory\n"))));

  // A file its reader may not read. The directory lets anyone in; the file lets nobody read.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  {
    accum::Aggregator saved = accum::NewAggregator();
    std::ofstream f(save_file_, std::ios::binary);
    ASSERT_TRUE(saved.Save(f).ok());
  }
  ASSERT_EQ(chmod(save_file_.c_str(), 0), 0);
  ChildRun run = RunInChild(
      [&] {
        accum::Aggregator a = accum::NewAggregator();
        _exit(LoadState(a, save_file_) ? 1 : 0);
      },
      {.drop_root = true});
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.log;
  EXPECT_THAT(run.log, HasSubstr(absl::StrCat("error reading state file: open ", save_file_,
                                              ": Permission denied\n")));
  EXPECT_THAT(run.log, HasSubstr("[WARN]"));
  // Nothing was read, so nothing is removed: the save at the end replaces it.
  EXPECT_TRUE(std::filesystem::exists(save_file_));
}

TEST_F(AccumulateTest, AFailureThatUnwindsTheLoadingIsCaught) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#else
  // A sound gzip member of 160 MiB of zeros: the decoder runs out of memory inflating it
  // under a limit of 64 MiB more than the child holds.
  {
    std::ofstream f(save_file_, std::ios::binary);
    gzip::Writer w([&](std::string_view piece) {
      f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      return absl::OkStatus();
    });
    ASSERT_TRUE(w.Init(gzip::kDefaultCompression).ok());
    const std::string zeros(1 << 20, '\0');
    for (int i = 0; i < 160; ++i) ASSERT_TRUE(w.Write(zeros).ok());
    ASSERT_TRUE(w.Close().ok());
    ASSERT_TRUE(f.good());
  }
  ChildRun run = RunInChild([&] {
    std::string status = ReadWholeFile("/proc/self/status");
    size_t at = status.find("VmSize:");
    const unsigned long kb = at == std::string::npos ? 0 : std::stoul(status.substr(at + 7));
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = (kb + 64 * 1024) * 1024;
    if (kb == 0 || setrlimit(RLIMIT_AS, &lim) != 0) _exit(98);
    accum::Aggregator a = accum::NewAggregator();
    _exit(LoadState(a, save_file_) ? 1 : 0);
  });
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.log;
  EXPECT_THAT(run.log, ContainsRegex("\\[WARN\\] pid\\[[0-9]+\\] PANIC loading state file: "));
  EXPECT_FALSE(std::filesystem::exists(save_file_));
#endif
}

TEST_F(AccumulateTest, AStatePathThatIsNoRegularFileIsLeftAloneAndTheLoopRuns) {
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "someone else's file";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::function<void(const std::string&)> untouched;
  } cases[] = {
      {"directory",
       [](const std::string& p) {
         std::filesystem::create_directory(p);
         std::ofstream(p + "/inside") << "keep";
       },
       [](const std::string& p) {
         EXPECT_TRUE(std::filesystem::is_directory(p));
         EXPECT_EQ(ReadWholeFile(p + "/inside"), "keep");
       }},
      {"symlink", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
       [&](const std::string& p) {
         EXPECT_TRUE(std::filesystem::is_symlink(p));
         EXPECT_EQ(std::filesystem::read_symlink(p), target);
         EXPECT_EQ(ReadWholeFile(target), "someone else's file");
       }},
      // Last: before the fix, opening it blocked the loop for ever.
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       [](const std::string& p) {
         struct stat st;
         ASSERT_EQ(lstat(p.c_str(), &st), 0);
         EXPECT_TRUE(S_ISFIFO(st.st_mode));
       }},
  };
  uint32_t start = kMinute - 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    save_file_ = absl::StrCat(dir_, "/", c.name, ".dat");
    c.make(save_file_);
    Restart(start);
    Gauge(start, 1);
    TickUntil(start + 15);  // the loop runs: its snapshot holds the observation
    std::vector<ObservationMatrix> snaps = TakeSnapshots();
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(Times(snaps[0], 7, "app.g"), std::vector<uint32_t>{start});
    Stop();
    c.untouched(save_file_);
    // One warning, at the start; the end saves nothing.
    EXPECT_THAT(
        log_.Matching(save_file_),
        ElementsAre(AllOf(HasSubstr("[WARN]"), HasSubstr(absl::StrCat("state file ", save_file_,
                                                                      " is not a regular file")))));
    EXPECT_TRUE(log_.Matching("accumulate: saved state").empty());
    start += 120;
  }
}

// Lets files of this process grow to `bytes` at most while alive: a write beyond fails with
// EFBIG, as on a full file system (SIGXFSZ, which would end the process, is ignored).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old_;
    lim.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  struct rlimit old_;
  sighandler_t old_handler_;
  bool ok_ = false;
};

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(AccumulateTest, ASaveCutShortKeepsThePreviousState) {
  // The previous run's state, small.
  accum::Aggregator small = accum::NewAggregator();
  telemetry::ObservationBatch b;
  b.Add(7, "a.b", 1, telemetry::kGauge, ts::Now());
  small.Add(b, kOwn);
  SaveState(small, save_file_);
  const std::string before = ReadWholeFile(save_file_);
  ASSERT_FALSE(before.empty());
  ASSERT_LT(before.size(), 4096u);

  // This run's state is larger than the file system has room for.
  accum::Aggregator big = accum::NewAggregator();
  for (int i = 0; i < 5000; ++i) {
    telemetry::ObservationBatch batch;
    batch.Add(7, absl::StrCat("metric.", i), i + 1, telemetry::kGauge, ts::Now());
    big.Add(batch, kOwn);
  }
  std::ostringstream whole;
  ASSERT_TRUE(big.Save(whole).ok());
  ASSERT_GT(whole.str().size(), 3 * 4096u);
  {
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    SaveState(big, save_file_);
  }
  EXPECT_EQ(log_.Matching("aggr.Save() error saving state:").size(), 1u);
  EXPECT_EQ(log_.Matching("accumulate: saved state").size(), 1u);  // the first save only
  // The old state is whole, and nothing else is left beside it.
  EXPECT_EQ(ReadWholeFile(save_file_), before);
  EXPECT_THAT(DirEntries(dir_), ElementsAre("aggregator.dat"));

  // With room again, the save replaces it.
  SaveState(big, save_file_);
  accum::Aggregator loaded = accum::NewAggregator();
  ASSERT_TRUE(LoadState(loaded, save_file_));
  EXPECT_EQ(loaded.size(), 5000u);
}

TEST_F(AccumulateTest, AFailedFlushToDiskKeepsThePreviousState) {
  accum::Aggregator aggr = accum::NewAggregator();
  SaveState(aggr, save_file_);
  const std::string before = ReadWholeFile(save_file_);
  telemetry::ObservationBatch b;
  b.Add(7, "a.b", 1, telemetry::kGauge, ts::Now());
  aggr.Add(b, kOwn);
  SaveState(aggr, save_file_, StateFileOps{.fsync = [](int) {
              errno = EIO;
              return -1;
            }});
  EXPECT_THAT(log_.Matching("file.Close() error saving state:"),
              ElementsAre(ContainsRegex("\\[WARN\\] pid\\[[0-9]+\\] file.Close\\(\\) error saving "
                                        "state: fsync .*/aggregator.dat.tmp-[0-9-]+: "
                                        "Input/output error\n")));
  EXPECT_EQ(log_.Matching("accumulate: saved state").size(), 1u);
  EXPECT_EQ(ReadWholeFile(save_file_), before);
  EXPECT_THAT(DirEntries(dir_), ElementsAre("aggregator.dat"));
}

TEST_F(AccumulateTest, AStateLeftAtTheSharedPathIsTakenOverOnce) {
  // An earlier version saved at the path that every instance shared.
  const std::string shared = dir_ + "/shared.dat";
  {
    accum::Aggregator aggr = accum::NewAggregator();
    polytick::FakeClock clock(absl::FromUnixSeconds(kMinute - 20));
    aggr.SetClock(clock);
    ASSERT_TRUE(aggr.Snapshot(ts::Ts(kMinute - 60)).empty());
    telemetry::ObservationBatch b;
    b.Add(7, "disk.used", 3, telemetry::kGauge, ts::Ts(kMinute - 20));
    aggr.Add(b, kOwn);
    std::ofstream f(shared, std::ios::binary);
    ASSERT_TRUE(aggr.Save(f).ok());
  }
  // Two instances start: the first takes it over, the second finds none.
  for (uint64_t host : {86, 87}) {
    SCOPED_TRACE(host);
    StateFile file(absl::StrCat(dir_, "/own_", host, ".dat"), shared);
    accum::Aggregator aggr = accum::NewAggregator();
    polytick::FakeClock load_clock(absl::FromUnixSeconds(kMinute + 3));
    aggr.SetLoadClock(load_clock);
    EXPECT_EQ(file.Load(aggr), host == 86);
    EXPECT_EQ(aggr.size(), host == 86 ? 1u : 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(shared));
  EXPECT_EQ(log_.Matching("loaded state").size(), 1u);

  // An instance with a state of its own leaves the shared file alone.
  std::ofstream(shared) << "not ours";
  {
    accum::Aggregator aggr = accum::NewAggregator();
    SaveState(aggr, dir_ + "/own_88.dat");
  }
  StateFile file(dir_ + "/own_88.dat", shared);
  accum::Aggregator aggr = accum::NewAggregator();
  file.Load(aggr);
  EXPECT_EQ(ReadWholeFile(shared), "not ours");
}

TEST_F(AccumulateTest, SaveFailureIsLoggedNotFatal) {
  save_file_ = dir_ + "/no/such/dir/aggregator.dat";
  Start(kMinute - 10);
  Stop();
  EXPECT_EQ(log_.Matching("error creating state file:").size(), 1u);
  EXPECT_TRUE(log_.Matching("accumulate: saved state").empty());
}

// sendRandomTicks is driven through a queue of ticks and a clock that reads the tick being
// handed over.
class RandomTicksTest : public ::testing::Test {
 protected:
  rz::testing::CapturedLog log_{4, rz::testing::CapturedLog::Form::kWhole};
};

// A clock whose Now is the second the test set last.
class SetClock final : public polytick::Clock {
 public:
  absl::Time Now() override {
    std::lock_guard<std::mutex> l(mu_);
    return now_;
  }
  bool Sleep(absl::Duration, chan::Signal&) override { return true; }
  std::unique_ptr<polytick::PeriodicTimer> NewPeriodicTimer(absl::Duration) override {
    return nullptr;
  }
  void Set(uint32_t t) {
    std::lock_guard<std::mutex> l(mu_);
    now_ = absl::FromUnixSeconds(t) + absl::Milliseconds(3);
  }

 private:
  std::mutex mu_;
  absl::Time now_;
};

TEST_F(RandomTicksTest, OneTickPerMinuteAtTheHostsSecond) {
  constexpr uint64_t kHost = (uint64_t{5} << 32) | 1234;  // the seed is the low 32 bits
  const uint32_t seed = 1234;
  // The expected passes, from the documented formula.
  const uint32_t second = ts::Ts(kMinute + 60).RandomlyWithinNext(60, {seed}).seconds();
  const uint32_t third = ts::Ts(kMinute + 120).RandomlyWithinNext(60, {seed}).seconds();

  // The task reads Now for a passing tick while the test may already have set it up to
  // two seconds later; that changes nothing unless a passing tick lies at :59 or :00.
  ASSERT_NE(second % 60, 0u);
  ASSERT_NE(second % 60, 59u);
  ASSERT_NE(third % 60, 0u);
  ASSERT_NE(third % 60, 59u);

  SetClock clock;
  chan::Queue<absl::Time> ticks(1);
  DispatchTickQueue out(16);
  std::thread task([&] { sendRandomTicks(kHost, 60, ticks, out, clock); });
  std::vector<uint32_t> passed;
  for (uint32_t t = kMinute + 10; t < kMinute + 180; ++t) {
    clock.Set(t);
    ticks.Send(absl::FromUnixSeconds(t) + absl::Milliseconds(1));
  }
  ticks.Close();
  task.join();
  ts::Ts t;
  while (out.TryReceive(&t) == chan::RecvStatus::kOk) passed.push_back(t.seconds());
  EXPECT_THAT(passed, ElementsAre(kMinute + 10, second, third));
  EXPECT_TRUE(log_.Matching("Dropped tick").empty());
}

TEST_F(RandomTicksTest, FullQueueDropsTheTickWithAWarning) {
  SetClock clock;
  chan::Queue<absl::Time> ticks(256);
  DispatchTickQueue out(1);
  for (uint32_t t = kMinute + 10; t < kMinute + 130; ++t) {
    ticks.Send(absl::FromUnixSeconds(t));
  }
  ticks.Close();
  // Now stays in the first minute: every tick from the next minute's second on passes.
  clock.Set(kMinute + 10);
  const uint32_t next = ts::Ts(kMinute + 60).RandomlyWithinNext(60, {7}).seconds();
  sendRandomTicks(7, 60, ticks, out, clock);
  ts::Ts t;
  ASSERT_EQ(out.TryReceive(&t), chan::RecvStatus::kOk);
  EXPECT_EQ(t.seconds(), kMinute + 10);
  std::vector<std::string> dropped = log_.Matching("Dropped tick at ");
  ASSERT_FALSE(dropped.empty());
  EXPECT_THAT(dropped[0], HasSubstr(absl::StrCat("[WARN] pid[")));
  EXPECT_THAT(dropped[0], HasSubstr(absl::StrCat("Dropped tick at ", next, "\n")));
  EXPECT_EQ(dropped.size(), kMinute + 130 - next);
}

}  // namespace
}  // namespace rz::agent
