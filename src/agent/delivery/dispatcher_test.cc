#include "agent/delivery/dispatcher.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "agent/delivery/test_util.h"
#include "api/endpoints.h"
#include "checkin/testing/recording_state.h"
#include "core/panic.h"
#include "core/robustly/robustly.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/testing/captured_log.h"
#include "net/transport.h"

namespace rz::delivery {
namespace {

using ::rz::checkin::testing::RecordingState;
using ::rz::testing::CapturedLog;
using series::HostMetrics;
using ::testing::ElementsAre;
using testing::Entry;
using ::testing::HasSubstr;
using testing::PayloadLimit;
using testing::RecordingArchiver;
using workunit::PendingUnit;

// Whether the dispatcher's published pending count reaches `n` within a few seconds: it is
// stored once the task has handled its input, after the report and the log lines.
bool PendingUnitsReach(const Dispatcher& d, size_t n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (d.PendingUnits() != n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

constexpr uint64_t kOwnHost = 99;

std::shared_ptr<api::Client> OfflineClient() {
  // Only packs: no request is made.
  return std::make_shared<api::Client>(
      "t",
      std::make_shared<net::HttpClient>(
          std::make_shared<net::CurlTransport>(net::TransportOptions{}), absl::Seconds(10), true));
}

telemetry::ObservationMatrix Snapshot(uint64_t host, int metrics, uint32_t second = 1700000065) {
  telemetry::ObservationMatrix m;
  for (int i = 0; i < metrics; ++i) {
    m.AddObservation({host, "s" + std::to_string(i), 2.5, 'g', ts::Ts(second)});
  }
  return m;
}

class DispatcherTest : public ::testing::Test {
 protected:
  ~DispatcherTest() override {
    if (runner_.joinable()) {
      ticks_.Close();
      runner_.join();
    }
    EXPECT_TRUE(archive_.WaitIdle(absl::Seconds(20))) << "an archive task still runs";
  }

  void Start() {
    runner_ = std::thread([this] {
      try {
        d_.Run(state_);
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  }
  // Sends one tick and waits until it was reported (the `n`-th report).
  void Tick(size_t n) {
    ticks_.Send(ts::Ts(1700000100));
    ASSERT_TRUE(state_.WaitFor(n));
  }
  // Waits until the dispatcher took everything from `q`; the item it took is then handled
  // before the next one.
  template <typename T>
  void Drained(chan::Queue<T>& q) {
    for (int i = 0; i < 20000 && q.size() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(q.size(), 0u);
  }
  // What a sender takes next from the dispatch queue; nullopt when nothing comes within
  // a while.
  std::optional<PendingUnit> Take() {
    std::optional<PendingUnit> u;
    if (chan::Select().Receive(dispatch_, &u).For(testing::kWait).Wait() != 0) return std::nullopt;
    return u;
  }
  PendingUnit Packed(int n, uint64_t host = 1) {
    PendingUnit u(std::vector<HostMetrics>{Entry(host, n)});
    EXPECT_TRUE(
        u.Pack([this](const auto& h) { return api::GetSeriesCompressed(*client_, h); }).ok());
    return u;
  }
  static size_t Count(const PendingUnit& u) {
    return series::CountSeries(u.GetRaw([](std::string_view b) {
      return api::UncompressSeries(absl::string_view(b.data(), b.size()));
    }));
  }

  CapturedLog log_{6, CapturedLog::Form::kTagAndText};
  PayloadLimit limit_{10};
  chan::Queue<ts::Ts> ticks_{1};
  chan::Queue<telemetry::ObservationMatrix> snapshots_{1024};
  chan::Queue<PendingUnit> dispatch_{2};
  chan::Queue<PendingUnit> retries_{14};
  chan::Signal close_dispatch_;
  workunit::aggregatorBacklog backlog_{5, 12};
  std::shared_ptr<api::Client> client_ = OfflineClient();
  RecordingArchiver archived_;
  ArchiveRunner archive_{archived_.AsArchiver()};
  Dispatcher d_{{ticks_, snapshots_, dispatch_, retries_, close_dispatch_},
                backlog_,
                *client_,
                archive_,
                {.max_query_metrics = 0, .own_host_id = kOwnHost}};
  RecordingState state_;
  std::thread runner_;
  std::exception_ptr failure_;
};

// The pending list as "<series>R" (raw) or "<series>P" (packed), oldest first.
std::vector<std::string> Shape(const std::deque<PendingUnit>& pending) {
  std::vector<std::string> out;
  for (const PendingUnit& u : pending) {
    size_t n = u.IsPacked() ? series::CountSeries(u.GetRaw([](std::string_view b) {
      return api::UncompressSeries(absl::string_view(b.data(), b.size()));
    }))
                            : series::CountSeries(u.raw());
    out.push_back(std::to_string(n) + (u.IsPacked() ? "P" : "R"));
  }
  return out;
}

TEST_F(DispatcherTest, QueuePendingAndPushToFront) {
  struct Case {
    const char* name;
    int64_t len;                      // backlog limit
    std::vector<std::string> before;  // "3P": a packed unit of 3 series, "6R" raw, "6I" raw
                                      // with a value JSON cannot hold
    bool push;                        // pushToFront of a packed unit, else queuePending
    int series;                       // series of the new payload or unit
    std::vector<std::string> after;
    std::vector<std::string> archived;  // "<label>:<series>"
    std::vector<std::string> lines;     // substrings of the log lines, in order
    int64_t tally_host1;                // series counted for host 1
  } cases[] = {
      {"full backlog archives the oldest",
       5,
       {"1P", "2P", "3P", "3P", "3P"},
       false,
       4,
       {"2P", "3P", "3P", "3P", "4R"},
       {"queuePending:1"},
       {},
       0},
      {"exact fit merges",
       5,
       {"6R"},
       false,
       4,
       {"10R"},
       {},
       {"DEBUG queuePending: appending newObservations to the last element of pending, len: 6 + "
        "4 == 10 <= 10"},
       0},
      {"one more series packs and starts a unit",
       5,
       {"6R"},
       false,
       5,
       {"6P", "5R"},
       {},
       {"INFO compressed workunit: (host 1 has 6 MetricsSeries; 1 minutes packed to ",
        "INFO queuePending: 1 sample(s) in backlog"},
       6},
      {"a packed last unit always starts a new one",
       5,
       {"2P"},
       false,
       1,
       {"2P", "1R"},
       {},
       {"INFO queuePending: 1 sample(s) in backlog"},
       0},
      {"an empty payload changes nothing", 5, {"2R"}, false, 0, {"2R"}, {}, {}, 0},
      {"a unit that cannot be packed is discarded",
       5,
       {"1P", "6I"},
       false,
       5,
       {"1P", "5R"},
       {},
       {"WARN compressing workunit failed, discarding: json: unsupported value: +Inf",
        "INFO queuePending: 1 sample(s) in backlog"},
       6},
      {"a returning unit goes in front",
       5,
       {"1P"},
       true,
       3,
       {"3P", "1P"},
       {},
       {"INFO pushToFront: 1 sample(s) in backlog"},
       0},
      {"a returning unit to an empty list logs nothing", 5, {}, true, 3, {"3P"}, {}, {}, 0},
      {"a returning unit at the limit is archived",
       2,
       {"1P", "2P"},
       true,
       3,
       {"1P", "2P"},
       {"pushToFront:3"},
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workunit::aggregatorBacklog backlog(c.len, 12);
    RecordingArchiver archived;
    ArchiveRunner archive(archived.AsArchiver());
    Dispatcher d({ticks_, snapshots_, dispatch_, retries_, close_dispatch_}, backlog, *client_,
                 archive, {.max_query_metrics = 0, .own_host_id = kOwnHost});
    for (auto it = c.before.rbegin(); it != c.before.rend(); ++it) {
      int n = std::stoi(*it);
      char kind = it->back();
      if (kind == 'P') {
        d.pushToFront(Packed(n));
      } else {
        HostMetrics h = Entry(1, n);
        if (kind == 'I') h.metrics[0].points[0].y = std::numeric_limits<double>::infinity();
        d.pushToFront(PendingUnit({h}));
      }
    }
    workunit::ObsPerHost().Take();
    size_t lines_before = log_.Lines().size();
    if (c.push) {
      d.pushToFront(Packed(c.series));
    } else {
      d.queuePending(c.series == 0 ? series::Payload{} : series::Payload{Entry(1, c.series)});
    }
    ASSERT_TRUE(archive.WaitIdle(absl::Seconds(20)));
    EXPECT_EQ(Shape(d.pending()), c.after);
    std::vector<std::string> got_archived;
    for (const auto& call : archived.Calls()) {
      got_archived.push_back(call.label + ":" + std::to_string(series::CountSeries(call.list)));
    }
    EXPECT_EQ(got_archived, c.archived);
    std::vector<std::string> lines = log_.Lines();
    lines.erase(lines.begin(), lines.begin() + lines_before);
    ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], HasSubstr(c.lines[i]));
    auto tally = workunit::ObsPerHost().Take();
    EXPECT_EQ(tally.contains(1) ? tally[1] : 0, c.tally_host1);
  }
  // An empty payload of hosts without series is nothing either.
  d_.queuePending({HostMetrics{5, {}}});
  EXPECT_TRUE(d_.pending().empty());
}

// A packed unit pushed out of a full pending list is unpacked in the archive's task, not the
// dispatcher's, and only when the archiver asks for its series (with no bucket it does not).
TEST_F(DispatcherTest, PushedOutUnitsAreUnpackedInTheArchiveTaskWhenAskedFor) {
  std::mutex mu;
  std::vector<std::thread::id> unpacked_on;
  workunit::Unpacker unpacker = [&](std::string_view b) {
    {
      std::lock_guard<std::mutex> l(mu);
      unpacked_on.push_back(std::this_thread::get_id());
    }
    return api::UncompressSeries(absl::string_view(b.data(), b.size()));
  };
  workunit::Packer packer = [this](const auto& h) { return api::GetSeriesCompressed(*client_, h); };
  for (bool asks : {true, false}) {
    SCOPED_TRACE(asks ? "archiver asks" : "archiver does not ask");
    unpacked_on.clear();
    std::vector<std::string> labels;
    std::vector<size_t> counts;
    ArchiveRunner archive([&](const UnitSeries& series, std::string label) {
      const size_t n = asks ? series::CountSeries(series()) : 0;
      std::lock_guard<std::mutex> l(mu);
      labels.push_back(label);
      counts.push_back(n);
    });
    workunit::aggregatorBacklog backlog(1, 12);
    Dispatcher d({ticks_, snapshots_, dispatch_, retries_, close_dispatch_}, backlog, packer,
                 unpacker, archive, {.max_query_metrics = 0, .own_host_id = kOwnHost});
    d.pushToFront(Packed(3));
    d.queuePending(series::Payload{Entry(1, 2)});  // pushes the packed unit out
    d.pushToFront(Packed(4));                      // no room: archived as it comes
    ASSERT_TRUE(archive.WaitIdle(absl::Seconds(20)));
    EXPECT_EQ(Shape(d.pending()), std::vector<std::string>{"2R"});
    std::lock_guard<std::mutex> l(mu);
    EXPECT_THAT(labels, ::testing::UnorderedElementsAre("queuePending", "pushToFront"));
    if (asks) {
      EXPECT_THAT(counts, ::testing::UnorderedElementsAre(3u, 4u));
      ASSERT_EQ(unpacked_on.size(), 2u);
      for (std::thread::id id : unpacked_on) EXPECT_NE(id, std::this_thread::get_id());
    } else {
      EXPECT_TRUE(unpacked_on.empty());
    }
  }
}

TEST_F(DispatcherTest, EmptyTicksWarnFromTheThirdAndSnapshotsBecomeUnits) {
  Start();
  Tick(1);
  Tick(2);
  Tick(3);
  EXPECT_THAT(state_.Reports(), ElementsAre("CondOk:true", "CondOk:true", "CondOk:false"));
  // The line follows the report.
  ASSERT_TRUE(log_.WaitForMatching("WARN dispatcher: pending empty 3 ticks in a row"));
  EXPECT_EQ(log_.Matching("pending empty").size(), 1u);
  Tick(4);
  ASSERT_TRUE(log_.WaitForMatching("WARN dispatcher: pending empty 4 ticks in a row"));

  snapshots_.Send(Snapshot(7, 3));
  Drained(snapshots_);
  Tick(5);
  EXPECT_EQ(state_.Reports().back(), "CondOk:true");
  EXPECT_EQ(log_.Matching("no longer empty"),
            std::vector<std::string>{"INFO dispatcher: pending no longer empty"});
  std::optional<PendingUnit> u = dispatch_.Receive();
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(u->IsPacked());  // the sender packs it
  ASSERT_EQ(u->raw().size(), 1u);
  EXPECT_EQ(u->raw()[0].host, 7u);
  EXPECT_EQ(u->raw()[0].metrics.size(), 3u);
  EXPECT_EQ(u->raw()[0].metrics[0].start_ts, 1700000040u);
  // The count starts again: one empty tick is fine.
  Tick(6);
  EXPECT_EQ(state_.Reports().back(), "CondOk:true");
}

TEST_F(DispatcherTest, BusySenderLeavesUnitsInFront) {
  for (int i = 0; i < 4; ++i) d_.pushToFront(Packed(i + 1));  // front: 4 3 2 1
  Start();
  Tick(1);
  EXPECT_THAT(state_.Reports(), ElementsAre("CondOk:false"));
  EXPECT_EQ(dispatch_.size(), 2u);
  ASSERT_TRUE(log_.WaitForMatching("INFO dispatcher: 2 samples remaining in queue after dispatch"));
  EXPECT_TRUE(PendingUnitsReach(d_, 2)) << d_.PendingUnits();
  auto lines = log_.Lines();
  EXPECT_THAT(lines, ::testing::IsSupersetOf(
                         {"INFO dispatcher: dispatch queue is full, will re-attempt observations "
                          "dispatch later",
                          "INFO pushToFront: 1 sample(s) in backlog",
                          "INFO dispatcher: 2 samples remaining in queue after dispatch"}));
  // Oldest first to the sender; the first that did not fit is in front again.
  EXPECT_EQ(Count(*dispatch_.Receive()), 4u);
  EXPECT_EQ(Count(*dispatch_.Receive()), 3u);
  Tick(2);
  EXPECT_EQ(state_.Reports().back(), "CondOk:true");
  EXPECT_EQ(Count(*dispatch_.Receive()), 2u);
  EXPECT_EQ(Count(*dispatch_.Receive()), 1u);
  EXPECT_TRUE(PendingUnitsReach(d_, 0)) << d_.PendingUnits();
}

// The non-DEBUG lines of the log.
std::vector<std::string> Reported(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.rfind("DEBUG ", 0) != 0) out.push_back(l);
  }
  return out;
}

// A sender that takes one unit at a time: the units that found the queue full on the tick
// follow as soon as it has room, oldest first, without a further tick, without a report
// or an INFO line of their own.
TEST_F(DispatcherTest, UnitsTheTickCouldNotHandOverFollowAsTheSenderMakesRoom) {
  for (int i = 0; i < 5; ++i) d_.pushToFront(Packed(i + 1));  // front: 5 4 3 2 1
  Start();
  Tick(1);
  ASSERT_TRUE(log_.WaitForMatching("INFO dispatcher: 3 samples remaining in queue after dispatch"));
  const std::vector<std::string> after_tick = Reported(log_.Lines());
  std::vector<size_t> got;
  for (int i = 0; i < 5; ++i) {
    std::optional<PendingUnit> u = Take();
    ASSERT_TRUE(u.has_value()) << "only " << ::testing::PrintToString(got) << " came";
    got.push_back(Count(*u));
  }
  EXPECT_THAT(got, ElementsAre(5, 4, 3, 2, 1));
  EXPECT_TRUE(PendingUnitsReach(d_, 0)) << d_.PendingUnits();
  EXPECT_THAT(state_.Reports(), ElementsAre("CondOk:false"));
  EXPECT_EQ(Reported(log_.Lines()), after_tick);
  EXPECT_EQ(log_.Matching("dispatch queue is full").size(), 1u);
  EXPECT_TRUE(archived_.Calls().empty());
  // The next tick finds the list empty: an ordinary empty tick.
  Tick(2);
  EXPECT_EQ(state_.Reports().back(), "CondOk:true");
}

// A unit that comes back goes to the front as before, and it and the units still waiting
// for room wait for the next tick (a failing API is not sent the rest at once).
TEST_F(DispatcherTest, ARetryStopsTheFollowingUnitsUntilTheNextTick) {
  for (int i = 0; i < 4; ++i) d_.pushToFront(Packed(i + 1));  // front: 4 3 2 1
  Start();
  Tick(1);  // 4 and 3 to the sender; 2 and 1 wait for room
  ASSERT_TRUE(log_.WaitForMatching("INFO dispatcher: 2 samples remaining in queue after dispatch"));
  std::optional<PendingUnit> first = Take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Count(*first), 4u);
  EXPECT_TRUE(PendingUnitsReach(d_, 1)) << d_.PendingUnits();  // 2 followed
  retries_.Send(std::move(*first));
  EXPECT_TRUE(PendingUnitsReach(d_, 2)) << d_.PendingUnits();  // 4 in front of 1
  std::optional<PendingUnit> u = Take();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(Count(*u), 3u);
  u = Take();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(Count(*u), 2u);
  // The queue has room now, and nothing follows: a snapshot handled after that finds both
  // units still pending.
  snapshots_.Send(Snapshot(7, 3));
  EXPECT_TRUE(PendingUnitsReach(d_, 3)) << d_.PendingUnits();
  EXPECT_EQ(dispatch_.size(), 0u);

  Tick(2);  // the returned unit first, then the oldest; the snapshot's unit follows
  std::vector<size_t> got;
  for (int i = 0; i < 3; ++i) {
    u = Take();
    ASSERT_TRUE(u.has_value()) << "only " << ::testing::PrintToString(got) << " came";
    got.push_back(u->IsPacked() ? Count(*u) : series::CountSeries(u->raw()));
  }
  EXPECT_THAT(got, ElementsAre(4, 1, 3));
  EXPECT_THAT(state_.Reports(), ElementsAre("CondOk:false", "CondOk:false"));
  EXPECT_EQ(log_.Matching("dispatch queue is full").size(), 2u);
  EXPECT_TRUE(archived_.Calls().empty());
}

// closeDispatch while units wait for room: everything is handed over, oldest first, and
// the queue is closed.
TEST_F(DispatcherTest, CloseDispatchWhileUnitsWaitForRoomHandsEverythingOver) {
  for (int i = 0; i < 4; ++i) d_.pushToFront(Packed(i + 1));
  Start();
  Tick(1);
  ASSERT_TRUE(log_.WaitForMatching("INFO dispatcher: 2 samples remaining in queue after dispatch"));
  close_dispatch_.Fire();
  std::vector<size_t> got;
  while (std::optional<PendingUnit> u = dispatch_.Receive()) got.push_back(Count(*u));
  EXPECT_THAT(got, ElementsAre(4, 3, 2, 1));
  EXPECT_TRUE(dispatch_.closed());
  ticks_.Send(ts::Ts(1));
  runner_.join();
  EXPECT_EQ(failure_, nullptr);
  EXPECT_THAT(state_.Reports(), ElementsAre("CondOk:false"));
  EXPECT_TRUE(archived_.Calls().empty());
}

TEST_F(DispatcherTest, CloseDispatchFlushesThenDiscardsAndTheNextTickEnds) {
  for (int i = 0; i < 3; ++i) d_.pushToFront(Packed(i + 1));
  Start();
  retries_.Send(Packed(5));
  Drained(retries_);
  close_dispatch_.Fire();
  // Waits for room: all four come through a queue of two, oldest first.
  std::vector<size_t> got;
  while (std::optional<PendingUnit> u = dispatch_.Receive()) got.push_back(Count(*u));
  EXPECT_THAT(got, ElementsAre(5, 3, 2, 1));
  EXPECT_TRUE(dispatch_.closed());

  retries_.Send(Packed(1));
  ASSERT_TRUE(log_.WaitForMatching("WARN dispatcher: retry discarded"));
  snapshots_.Send(Snapshot(7, 1));
  ASSERT_TRUE(log_.WaitForMatching("WARN dispatcher: newMatrix discarded"));
  ticks_.Send(ts::Ts(1));
  runner_.join();
  EXPECT_EQ(failure_, nullptr);
  EXPECT_TRUE(state_.Reports().empty());  // the closing tick reports nothing
  EXPECT_THAT(log_.Matching("closeDispatch closed"),
              ElementsAre("DEBUG dispatcher: closeDispatch closed"));
  EXPECT_TRUE(archived_.Calls().empty());
}

TEST_F(DispatcherTest, TickerClosedFirstEndsWithoutHandingOver) {
  d_.pushToFront(Packed(2));
  Start();
  snapshots_.Close();
  retries_.Close();
  ASSERT_TRUE(log_.WaitForMatching("DEBUG dispatcher: outbound closed"));
  ASSERT_TRUE(log_.WaitForMatching("DEBUG dispatcher: retries closed"));
  ticks_.Close();
  runner_.join();
  EXPECT_EQ(failure_, nullptr);
  EXPECT_THAT(log_.Matching("ticker closed"),
              ElementsAre("WARN dispatcher: ticker closed before dispatch"));
  EXPECT_TRUE(dispatch_.closed());
  EXPECT_EQ(dispatch_.Receive(), std::nullopt);
  EXPECT_EQ(d_.pending().size(), 1u);
  // Each closed input was reported once: the loop does not spin on it.
  EXPECT_EQ(log_.Matching("outbound closed").size(), 1u);
  EXPECT_EQ(log_.Matching("retries closed").size(), 1u);
}

TEST_F(DispatcherTest, AnUnexpectedFailureLeavesTheDispatchQueueOpenUntilTheEnd) {
  workunit::aggregatorBacklog full(1, 1);
  Dispatcher d(
      {ticks_, snapshots_, dispatch_, retries_, close_dispatch_}, full,
      [](const std::vector<HostMetrics>&) -> absl::StatusOr<std::string> { Panic("packer broke"); },
      [](std::string_view b) {
        return api::UncompressSeries(absl::string_view(b.data(), b.size()));
      },
      archive_, {});
  d.pushToFront(Packed(1));
  // A returning unit whose bytes do not unpack cannot be archived: a programming error, which
  // ends only its archive task; the dispatcher is not touched by it.
  PendingUnit broken(std::vector<HostMetrics>{Entry(1, 1)});
  ASSERT_TRUE(broken.Pack([](const auto&) { return std::string("not gzip"); }).ok());
  d.pushToFront(std::move(broken));
  ASSERT_TRUE(archive_.WaitIdle(absl::Seconds(20)));
  EXPECT_EQ(log_.Matching("WARN pushToFront: archiving failed unexpectedly: GetRaw unpack failed: ")
                .size(),
            1u);
  EXPECT_EQ(d.pending().size(), 1u);

  // A minute that needs the unit before it packed, with a packer that fails unexpectedly.
  workunit::aggregatorBacklog roomy(5, 5);
  Dispatcher e(
      {ticks_, snapshots_, dispatch_, retries_, close_dispatch_}, roomy,
      [](const std::vector<HostMetrics>&) -> absl::StatusOr<std::string> { Panic("packer broke"); },
      nullptr, archive_, {});
  e.queuePending(series::Payload{Entry(1, 8)});
  snapshots_.Send(Snapshot(7, 5));
  std::string failure;
  try {
    e.Run(state_);
  } catch (const Failure& f) {
    failure = f.message();
  }
  EXPECT_EQ(failure, "packer broke");
  // The task runner starts Run again: the sender's queue and the pending list are as they
  // were, with the new minute stored before the packing failed.
  EXPECT_FALSE(dispatch_.closed());
  EXPECT_EQ(Shape(e.pending()), (std::vector<std::string>{"8R", "5R"}));
  // Ending for good closes it.
  close_dispatch_.Fire();
  ticks_.Close();
  e.Run(state_);
  EXPECT_TRUE(dispatch_.closed());
}

// The minute starts of a unit's entries, in order.
std::vector<uint32_t> Minutes(const PendingUnit& u) {
  std::vector<uint32_t> out;
  for (const HostMetrics& h : u.GetRaw([](std::string_view b) {
         return api::UncompressSeries(absl::string_view(b.data(), b.size()));
       })) {
    out.push_back(h.metrics.at(0).start_ts);
  }
  return out;
}

// A failure inside the dispatcher (here the packer throws once, as an allocation failure
// would) unwinds the task, and the task runner starts it again, as in the agent. The
// sender's queue stays open, the units pending at the failure stay pending, and every unit
// reaches the sender once, oldest first, on the ticks and in the flush at shutdown.
TEST_F(DispatcherTest, AFailureInPackingLosesNothingAndDeliveryGoesOn) {
  std::atomic<int> throws{1};
  Dispatcher d(
      {ticks_, snapshots_, dispatch_, retries_, close_dispatch_}, backlog_,
      [&](const std::vector<HostMetrics>& h) -> absl::StatusOr<std::string> {
        if (throws.fetch_sub(1) == 1) throw std::bad_alloc();
        return api::GetSeriesCompressed(*client_, h);
      },
      [](std::string_view b) {
        return api::UncompressSeries(absl::string_view(b.data(), b.size()));
      },
      archive_, {.max_query_metrics = 0, .own_host_id = kOwnHost});
  struct WarnLogger final : rz::Logger {
    void Output(std::string m) override { log::Warn(m); }
  } warn;
  robustly::RunOptions options;
  options.Logger = &warn;
  std::thread runner([&] { robustly::Run([&] { d.Run(state_); }, options); });
  // However the test ends, the dispatcher ends: shutdown, the last tick, the queue drained.
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } stop{[&] {
    close_dispatch_.Fire();
    ticks_.Close();
    while (dispatch_.Receive()) {
    }
    runner.join();
  }};

  // One snapshot a minute, host 7 with 6 series each: with the limit of 10 series a
  // minute cannot join the one before, which is packed when the next one comes.
  constexpr uint32_t kMinute0 = 1700000040;
  auto minute = [](int i, int series = 6) { return Snapshot(7, series, kMinute0 + 60 * i + 25); };
  snapshots_.Send(minute(0));
  // Two payloads (10 + 2 series); the first one's packing of minute 0 fails, and the second
  // is queued by the Run that the runner starts again.
  snapshots_.Send(minute(1, 12));
  ASSERT_TRUE(log_.WaitForMatching("[robustly] std::bad_alloc"));
  snapshots_.Send(minute(2));
  snapshots_.Send(minute(3));
  Drained(snapshots_);

  std::vector<uint32_t> got;
  auto take = [&](size_t units) {
    for (size_t i = 0; i < units; ++i) {
      std::optional<PendingUnit> u = dispatch_.Receive();
      ASSERT_TRUE(u.has_value()) << "the sender's queue was closed after " << got.size();
      for (uint32_t m : Minutes(*u)) got.push_back(m);
    }
  };
  Tick(1);  // two units fit in the sender's queue, two stay pending
  take(2);
  Tick(2);  // minute 1's second payload and minute 2 went together
  take(2);
  snapshots_.Send(minute(4));
  Drained(snapshots_);
  close_dispatch_.Fire();  // the flush at shutdown
  take(1);
  EXPECT_EQ(dispatch_.Receive(), std::nullopt);
  EXPECT_THAT(got, ElementsAre(kMinute0, kMinute0 + 60, kMinute0 + 60, kMinute0 + 120,
                               kMinute0 + 180, kMinute0 + 240));
  EXPECT_EQ(log_.Matching("[robustly]").size(), 1u);
}

}  // namespace
}  // namespace rz::delivery
