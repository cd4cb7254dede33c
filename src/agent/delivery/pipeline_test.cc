// The dispatcher and the sender together, through their queues, against the local API over
// HTTPS, on a fake clock and a fake uptime: what happens to the minutes of an outage.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/delivery/dispatcher.h"
#include "agent/delivery/sender.h"
#include "agent/delivery/test_util.h"
#include "agent/s3dump/s3dump.h"
#include "api/testing/stand_in.h"
#include "aws/s3/testing/s3_stand_in.h"
#include "checkin/testing/recording_state.h"
#include "core/polytick/fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/testing/captured_log.h"
#include "net/transport.h"
#include "series/codec.h"

namespace rz::delivery {
namespace {

using api::testing::ApiStandIn;
using api::testing::Reply;
using ::rz::checkin::testing::RecordingState;
using ::rz::testing::CapturedLog;
using series::HostMetrics;
using ::testing::HasSubstr;
using testing::RecordingArchiver;
using workunit::PendingUnit;

constexpr uint32_t kStart = 1700000040;  // a whole minute
constexpr int kMetrics = 4;              // series per host and minute

// The snapshot of minute `m`: hosts 7 and 8, kMetrics gauges each, one point.
telemetry::ObservationMatrix Minute(int m) {
  telemetry::ObservationMatrix x;
  for (uint64_t host : {7, 8}) {
    for (int i = 0; i < kMetrics; ++i) {
      x.AddObservation({host, "g" + std::to_string(i), 1.0 + m, 'g', ts::Ts(kStart + 60 * m + 5)});
    }
  }
  return x;
}

// Both tasks wired as the lifecycle wires them, except that the test relays the dispatch
// and retries queues, so that it knows when each hand-over has been handled (with `relay`
// false the sender takes from the dispatch queue itself, as in the agent).
class Pipeline {
 public:
  // Archives with `archiver` when given, else with a recording one (archived()). The API's
  // certificate is checked against `ca_file` when given, else against its test CA.
  explicit Pipeline(ApiStandIn& api, Archiver archiver = nullptr, std::string ca_file = "",
                    bool relay = true)
      : relay_(relay), archive_(archiver ? std::move(archiver) : archived_.AsArchiver()) {
    if (const char* old = getenv("SSL_CERT_FILE")) old_cert_file_ = old;
    setenv("SSL_CERT_FILE", ca_file.empty() ? api.ca()->ca_file().c_str() : ca_file.c_str(), 1);
    api::SetApiUri(api.BaseUri());
    dispatcher_thread_ = std::thread([this] { dispatcher_.Run(dispatcher_state_); });
    sender_thread_ = std::thread([this] { sender_.Run(sender_state_); });
  }
  ~Pipeline() {
    close_dispatch_.Fire();
    // The flush goes through the relay, which the test thread no longer runs.
    while (std::optional<PendingUnit> u = relay_ ? dispatch_.Receive() : std::nullopt) {
      to_sender_.Send(std::move(*u));
    }
    to_sender_.Close();
    sender_thread_.join();
    ticks_.Close();
    dispatcher_thread_.join();
    EXPECT_TRUE(archive_.WaitIdle(absl::Seconds(20))) << "an archive task still runs";
    api::SetApiUri(std::string(api::kDefaultApiUri));
    if (old_cert_file_) {
      setenv("SSL_CERT_FILE", old_cert_file_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

  // One minute: its snapshot, then the dispatch tick at uptime `uptime`; every unit handed
  // over is posted, and every unit to retry goes back to the dispatcher, before it returns.
  void RunMinute(std::optional<int> m, uint32_t uptime) {
    uptime_.store(uptime);
    if (m) {
      snapshots_.Send(Minute(*m));
      Drained(snapshots_);
    }
    ++ticks_sent_;
    ticks_.Send(ts::Ts(kStart + 60 * (m ? *m : 0) + 30));
    ASSERT_TRUE(dispatcher_state_.WaitFor(ticks_sent_));
    // Relays one unit at a time, as the sender takes them: the tick's units, and those that
    // follow as the queue gets room, until none is left waiting for room. A failed unit
    // goes back to the dispatcher before the next one is relayed.
    for (;;) {
      // Read before the queue: a unit handed over is in the queue before the count drops.
      const bool waiting = dispatcher_.UnitsWaitingForRoom() > 0;
      PendingUnit u;
      if (dispatch_.TryReceive(&u) != chan::RecvStatus::kOk) {
        if (!waiting) break;
        std::optional<PendingUnit> next;
        if (chan::Select().Receive(dispatch_, &next).For(std::chrono::milliseconds(1)).Wait() !=
            0) {
          continue;
        }
        ASSERT_TRUE(next.has_value());
        u = std::move(*next);
      }
      to_sender_.Send(std::move(u));
      ASSERT_TRUE(sender_state_.WaitFor(++posted_));
      // The sender reports before it puts a failed unit on the retries queue.
      if (!retry_failures_ || sender_state_.Reports().back() == "OK") continue;
      std::optional<PendingUnit> back;
      ASSERT_EQ(chan::Select().Receive(retries_from_sender_, &back).For(testing::kWait).Wait(), 0);
      retries_.Send(std::move(*back));
      Drained(retries_);
    }
  }
  // Without the relay: the snapshot of minute `m`, then its tick; returns once the tick
  // has been reported.
  void SnapshotThenTick(int m) {
    snapshots_.Send(Minute(m));
    Drained(snapshots_);
    ticks_.Send(ts::Ts(kStart + 60 * m + 30));
    ASSERT_TRUE(dispatcher_state_.WaitFor(++ticks_sent_));
  }
  std::vector<std::string> dispatcher_reports() { return dispatcher_state_.Reports(); }

  // Whether failed posts come back to the dispatcher (else they are archived).
  void set_retry_failures(bool on) { retry_failures_ = on; }

  RecordingArchiver& archived() { return archived_; }
  std::vector<std::string> sender_reports() { return sender_state_.Reports(); }

 private:
  template <typename T>
  static void Drained(chan::Queue<T>& q) {
    for (int i = 0; i < 20000 && q.size() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(q.size(), 0u);
  }

  std::optional<std::string> old_cert_file_;
  const bool relay_;
  chan::Queue<ts::Ts> ticks_{1};
  chan::Queue<telemetry::ObservationMatrix> snapshots_{1024};
  chan::Queue<PendingUnit> dispatch_{2};
  chan::Queue<PendingUnit> to_sender_{2};
  chan::Queue<PendingUnit> retries_{14};
  chan::Queue<PendingUnit> retries_from_sender_{14};
  chan::Queue<api::Event> events_{10};
  chan::Signal close_dispatch_;
  workunit::aggregatorBacklog backlog_{5, 12};
  std::shared_ptr<api::Client> client_ = std::make_shared<api::Client>(
      "tok",
      std::make_shared<net::HttpClient>(
          std::make_shared<net::CurlTransport>(net::TransportOptions{}), absl::Seconds(20), true));
  RecordingArchiver archived_;
  ArchiveRunner archive_{archived_.AsArchiver()};
  polytick::FakeClock clock_{absl::FromUnixSeconds(kStart)};
  std::atomic<uint32_t> uptime_{1};
  RecordingState dispatcher_state_;
  RecordingState sender_state_;
  Dispatcher dispatcher_{{ticks_, snapshots_, dispatch_, retries_, close_dispatch_},
                         backlog_,
                         *client_,
                         archive_,
                         {.max_query_metrics = 0, .own_host_id = 7}};
  Sender sender_{
      {relay_ ? to_sender_ : dispatch_, relay_ ? retries_from_sender_ : retries_, events_},
      *client_,
      archive_,
      clock_,
      [this] { return uptime_.load(); },
      7};
  std::thread dispatcher_thread_;
  std::thread sender_thread_;
  size_t ticks_sent_ = 0;
  size_t posted_ = 0;
  bool retry_failures_ = true;
};

// (minute, host, name) of every series in `lists`, in order.
using SeriesId = std::tuple<int, uint64_t, std::string>;
void Collect(const std::vector<HostMetrics>& list, std::vector<SeriesId>* out) {
  for (const HostMetrics& h : list) {
    for (const auto& s : h.metrics) {
      out->emplace_back(static_cast<int>((s.start_ts - kStart) / 60), h.host, s.name);
    }
  }
}

// Every series of minutes [0, n) exactly once.
void ExpectEachOnce(std::vector<SeriesId> got, int n) {
  std::sort(got.begin(), got.end());
  std::vector<SeriesId> want;
  for (int m = 0; m < n; ++m) {
    for (uint64_t host : {7, 8}) {
      for (int i = 0; i < kMetrics; ++i) want.emplace_back(m, host, "g" + std::to_string(i));
    }
  }
  EXPECT_EQ(got, want);
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ApiStandIn::Start(ApiStandIn::Scheme::kHttps);
    ASSERT_TRUE(s.ok()) << s.status();
    api_ = std::move(*s);
    series::maxMetricsPerPayload.store(series::kInitialMetricsPerPayload);
  }
  void TearDown() override {
    series::maxMetricsPerPayload.store(series::kInitialMetricsPerPayload);
  }
  // The stand-in answers `status` while `failing` is set, else 200.
  // The answers are recorded in the order of the requests (the handler runs under the
  // stand-in's lock, which also orders Requests()).
  void FailWith(int status) {
    api_->SetHandler([this, status](const auto&) {
      answers_.push_back(failing_.load() ? status : 200);
      return Reply{.status = answers_.back()};
    });
  }

  CapturedLog log_{6, CapturedLog::Form::kTagAndText};
  std::unique_ptr<ApiStandIn> api_;
  std::atomic<bool> failing_{true};
  std::vector<int> answers_;  // read after the pipeline has ended
};

class OutageTest : public PipelineTest, public ::testing::WithParamInterface<int> {};

// Three minutes of 500 answers as the rule; two as well, because after an even number of
// returns a front that took each unit back as it came would hold them in reverse order.
INSTANTIATE_TEST_SUITE_P(FailingMinutes, OutageTest, ::testing::Values(2, 3));

TEST_P(OutageTest, MinutesOf500ThenEveryMinuteArrivesOnceInOrder) {
  const int failing = GetParam();
  FailWith(500);
  {
    Pipeline p(*api_);
    uint32_t uptime = 30;
    for (int m = 0; m < failing; ++m, uptime += 60) p.RunMinute(m, uptime);
    failing_.store(false);
    for (int m = failing; m < 6; ++m, uptime += 60) p.RunMinute(m, uptime);
    // No new minute: what is left goes out on the next ticks.
    p.RunMinute(std::nullopt, uptime);
    EXPECT_TRUE(p.archived().Calls().empty());
  }
  // The failed posts carried the same series; only the accepted ones count.
  std::vector<SeriesId> accepted;
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), answers_.size());
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (answers_[i] != 200) continue;
    auto list = series::UnmarshalSeries(reqs[i].body);
    ASSERT_TRUE(list.ok());
    Collect(*list, &accepted);
  }
  EXPECT_GT(reqs.size(), accepted.size() / (2 * kMetrics));  // there were failures
  ExpectEachOnce(accepted, 6);
  // In order of their minutes.
  for (size_t i = 1; i < accepted.size(); ++i) {
    EXPECT_LE(std::get<0>(accepted[i - 1]), std::get<0>(accepted[i])) << i;
  }
  // The backlog at work in between.
  auto lines = log_.Lines();
  EXPECT_FALSE(log_.Matching("INFO queuePending: 1 sample(s) in backlog").empty());
  EXPECT_FALSE(log_.Matching("INFO pushToFront: ").empty());
  EXPECT_FALSE(log_.Matching("INFO dispatcher: dispatch queue is full").empty());
  EXPECT_FALSE(log_.Matching("samples remaining in queue after dispatch").empty());
  EXPECT_TRUE(log_.Matching("using S3").empty());
}

TEST_F(PipelineTest, ThreeMinutesOf413SendEveryRefusedUnitToTheArchive) {
  FailWith(413);
  std::vector<SeriesId> archived;
  {
    Pipeline p(*api_);
    p.set_retry_failures(false);
    uint32_t uptime = 30;
    for (int m = 0; m < 3; ++m, uptime += 60) p.RunMinute(m, uptime);
    failing_.store(false);
    for (int m = 3; m < 5; ++m, uptime += 60) p.RunMinute(m, uptime);
    ASSERT_TRUE(p.archived().WaitFor(3));
    for (const auto& call : p.archived().Calls()) {
      EXPECT_EQ(call.label, "sender");
      Collect(call.list, &archived);
    }
  }
  // Minutes 0-2 went to the archive, 3-4 to the API; nothing was retried.
  std::sort(archived.begin(), archived.end());
  std::vector<SeriesId> accepted;
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (size_t i = 3; i < reqs.size(); ++i)
    Collect(*series::UnmarshalSeries(reqs[i].body), &accepted);
  std::vector<SeriesId> all = archived;
  all.insert(all.end(), accepted.begin(), accepted.end());
  ExpectEachOnce(all, 5);
  for (const auto& id : archived) EXPECT_LT(std::get<0>(id), 3);
  EXPECT_TRUE(log_.Matching("will retry").empty());
  EXPECT_EQ(log_.Matching("won't retry, halving maxMetricsPerPayload to").size(), 3u);
  EXPECT_EQ(series::maxMetricsPerPayload.load(), 15000);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The same outage with the real archive: every refused unit becomes an object in the S3
// stand-in (over HTTPS, signed), holding exactly the series of its minute.
TEST_F(PipelineTest, ThreeMinutesOf413LandInTheS3StandIn) {
  using aws::s3::testing::S3StandIn;
  auto s3 = S3StandIn::Start(S3StandIn::Scheme::kHttps, {{"AKIDTEST", "s3cr3t"}});
  ASSERT_NE(s3, nullptr);
  // One bundle that trusts both stand-ins.
  std::string bundle = ::testing::TempDir() + "/delivery_pipeline_cas.pem";
  {
    std::ofstream out(bundle);
    out << ReadFile(api_->ca()->ca_file()) << ReadFile(s3->ca_file());
  }
  setenv("AWS_ENDPOINT_URL_S3", s3->Endpoint().c_str(), 1);
  s3dump::Settings settings{"archive", "AKIDTEST", "s3cr3t", api_->BaseUri(), "tok", 7};
  FailWith(413);
  {
    Pipeline p(
        *api_,
        [settings](const UnitSeries& series, std::string label) {
          s3dump::timedDumpToS3(settings, series, label);
        },
        bundle);
    p.set_retry_failures(false);
    uint32_t uptime = 30;
    for (int m = 0; m < 3; ++m, uptime += 60) p.RunMinute(m, uptime);
    failing_.store(false);
    p.RunMinute(3, uptime);
  }  // waits for the archive tasks
  unsetenv("AWS_ENDPOINT_URL_S3");

  std::vector<std::string> keys = s3->Keys("archive");
  ASSERT_EQ(keys.size(), 3u);
  std::vector<SeriesId> archived;
  for (const std::string& key : keys) {
    EXPECT_THAT(key, ::testing::MatchesRegex("dump-17000[0-9]+-[0-9a-f]{64}\\.json\\.gz"));
    std::optional<S3StandIn::Object> o = s3->Get("archive", key);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->content_type, "application/x-gzip");
    auto json = api::UnGzipPayload(o->body);
    ASSERT_TRUE(json.ok()) << json.status();
    nlohmann::json doc = nlohmann::json::parse(*json);
    EXPECT_EQ(doc["OSHostID"], 7);
    auto list = series::UnmarshalSeries(doc["Metrics"].dump());
    ASSERT_TRUE(list.ok()) << list.status();
    Collect(*list, &archived);
  }
  EXPECT_EQ(log_.Matching("sender: sample archived (dump-").size(), 3u);
  std::vector<SeriesId> all = archived;
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  Collect(*series::UnmarshalSeries(reqs[3].body), &all);
  ExpectEachOnce(all, 4);
  for (const auto& id : archived) EXPECT_LT(std::get<0>(id), 3);
}

// Holds every request while closed.
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

// Four units a minute, more than the tick can hand to a sender that is held in a post: the
// rest follow as soon as the sender takes a unit, so every unit of the minute reaches the
// API before the next minute's tick, in order, and nothing is pushed out of the backlog
// (5). The tick reports and logs as before.
TEST_F(PipelineTest, UnitsThatFoundTheQueueFullGoOutBeforeTheNextTick) {
  testing::PayloadLimit two(2);  // a host's four series make two payloads
  auto gate = std::make_shared<Gate>();
  api_->OnRequest([gate](const api::testing::RecordedRequest&) { gate->Pass(); });
  constexpr int kMinutes = 3;
  {
    Pipeline p(*api_, nullptr, "", /*relay=*/false);
    // However the test ends, the held post goes on before the pipeline ends.
    struct Release {
      std::shared_ptr<Gate> gate;
      ~Release() { gate->Open(); }
    } release_at_exit{gate};
    for (int m = 0; m < kMinutes; ++m) {
      gate->Close();  // the sender's first post of the minute waits
      p.SnapshotThenTick(m);
      EXPECT_EQ(p.dispatcher_reports().back(), "CondOk:false") << "minute " << m;
      gate->Open();
      ASSERT_TRUE(api_->WaitForRequests(4 * (m + 1), absl::Seconds(20)))
          << "minute " << m << ": " << api_->RequestCount() << " requests";
    }
    EXPECT_TRUE(p.archived().Calls().empty());
    EXPECT_EQ(p.dispatcher_reports(), std::vector<std::string>(kMinutes, "CondOk:false"));
  }
  std::vector<SeriesId> got;
  for (const auto& r : api_->Requests()) {
    auto list = series::UnmarshalSeries(r.body);
    ASSERT_TRUE(list.ok()) << list.status();
    EXPECT_EQ(series::CountSeries(*list), 2u);
    Collect(*list, &got);
  }
  // Oldest first: by minute, then host and name, as the payloads were built.
  std::vector<SeriesId> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(got, sorted);
  ExpectEachOnce(got, kMinutes);
  EXPECT_EQ(log_.Matching("INFO dispatcher: dispatch queue is full").size(),
            static_cast<size_t>(kMinutes));
  EXPECT_EQ(log_.Matching("samples remaining in queue after dispatch").size(),
            static_cast<size_t>(kMinutes));
}

TEST_F(PipelineTest, TheDispatcherNeverWaitsForTheNetwork) {
  // No answer comes until the test releases them at the end: the dispatcher hands over
  // without waiting, and its ticks and snapshots go on while the sender is stuck in its
  // first post. (However the test ends, the answers are released before the stand-in
  // stops.)
  auto release = std::make_shared<chan::Signal>();
  api_->OnRequest([release](const api::testing::RecordedRequest&) { release->Wait(); });
  struct Release {
    std::shared_ptr<chan::Signal> signal;
    ~Release() { signal->Fire(); }
  } release_at_exit{release};
  const char* old = getenv("SSL_CERT_FILE");
  std::optional<std::string> old_cert = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("SSL_CERT_FILE", api_->ca()->ca_file().c_str(), 1);
  api::SetApiUri(api_->BaseUri());

  chan::Queue<ts::Ts> ticks(1);
  chan::Queue<telemetry::ObservationMatrix> snapshots(1024);
  chan::Queue<PendingUnit> dispatch(2);
  chan::Queue<PendingUnit> retries(14);
  chan::Queue<api::Event> events(10);
  chan::Signal close_dispatch;
  workunit::aggregatorBacklog backlog(5, 12);
  auto client = std::make_shared<api::Client>(
      "tok",
      std::make_shared<net::HttpClient>(
          std::make_shared<net::CurlTransport>(net::TransportOptions{}), absl::Seconds(60), true));
  RecordingArchiver archived;
  ArchiveRunner archive(archived.AsArchiver());
  polytick::FakeClock clock(absl::FromUnixSeconds(kStart));
  RecordingState dstate;
  RecordingState sstate;
  Dispatcher d({ticks, snapshots, dispatch, retries, close_dispatch}, backlog, *client, archive,
               {});
  Sender s(
      {dispatch, retries, events}, *client, archive, clock, [] { return 100u; }, 7);
  std::thread dt([&] { d.Run(dstate); });
  std::thread st([&] { s.Run(sstate); });

  for (int m = 0; m < 5; ++m) {
    snapshots.Send(Minute(m));
    for (int i = 0; i < 20000 && snapshots.size() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ticks.Send(ts::Ts(kStart + 60 * m + 30));
    ASSERT_TRUE(dstate.WaitFor(m + 1));
    // The sender holds the first unit in its post before the next minutes fill the queue
    // behind it (on a slow build it may take a while to pick it up).
    if (m == 0) {
      ASSERT_TRUE(api_->WaitForRequests(1, absl::Seconds(20)));
    }
  }
  // Five ticks served, every snapshot taken up, while the first post is still waiting.
  EXPECT_EQ(snapshots.size(), 0u);
  EXPECT_EQ(dstate.Reports().size(), 5u);
  EXPECT_TRUE(sstate.Reports().empty());
  EXPECT_EQ(api_->RequestCount(), 1u);
  EXPECT_EQ(dstate.Reports().back(), "CondOk:false");  // the sender is busy
  EXPECT_FALSE(log_.Matching("INFO dispatcher: dispatch queue is full").empty());
  EXPECT_FALSE(log_.Matching("samples remaining in queue after dispatch").empty());

  // Shut down: the answers come, and the sender posts what the flush hands over.
  release->Fire();
  close_dispatch.Fire();
  st.join();
  ticks.Close();
  dt.join();
  EXPECT_TRUE(archive.WaitIdle(absl::Seconds(20))) << "an archive task still runs";
  EXPECT_EQ(sstate.Reports(), std::vector<std::string>(sstate.Reports().size(), "OK"));
  EXPECT_TRUE(archived.Calls().empty());
  api::SetApiUri(std::string(api::kDefaultApiUri));
  if (old_cert) {
    setenv("SSL_CERT_FILE", old_cert->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace rz::delivery
