#include "accum/aggregator.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/fake_clock.h"
#include "core/telemetry/batch.h"
#include "core/testing/capture_logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rz::accum {
namespace {

using telemetry::DataPoint;
using telemetry::Observation;
using telemetry::ObservationKeyRef;
using telemetry::ObservationMatrix;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uint64_t kOwnHost = 1;
// 12:00:00 of some day: a multiple of 60.
constexpr uint32_t kNoon = 1700000400;
static_assert(kNoon % 60 == 0);

// hh:mm:ss after 12:00:00 (only minutes and seconds are used).
ts::Ts At(uint32_t minutes, uint32_t seconds) { return ts::Ts(kNoon + minutes * 60 + seconds); }

// A matrix as an ordered map (host, name) -> (type, points), for comparisons.
using MatrixDump = std::map<std::pair<uint64_t, std::string>,
                            std::pair<uint8_t, std::vector<std::pair<uint32_t, double>>>>;

MatrixDump Dump(const ObservationMatrix& m) {
  MatrixDump d;
  for (const auto& k : m.GetObservationKeys()) {
    telemetry::ObservationVector v = m.GetObservationVector(k);
    auto& [type, points] = d[{k.host, k.name}];
    type = v.type;
    for (const DataPoint& p : v.GetPoints())
      points.emplace_back(p.timestamp.seconds(), double{p.value});
  }
  return d;
}

// Points of (seconds, value) of one key in one matrix.
std::vector<std::pair<uint32_t, double>> PointsOf(const ObservationMatrix& m, uint64_t host,
                                                  const std::string& name) {
  MatrixDump d = Dump(m);
  auto it = d.find({host, name});
  if (it == d.end()) return {};
  return it->second.second;
}

class AggregatorTest : public ::testing::Test {
 protected:
  AggregatorTest() {
    aggr_.SetLogger(&log_);
    aggr_.SetClock(clock_);
  }

  // Adds one observation for host 42, with the clock at `now` (default: its own second).
  void Obs(const std::string& name, uint8_t type, ts::Ts t, double v,
           std::optional<ts::Ts> now = std::nullopt) {
    clock_.Set(now.value_or(t).Time());
    aggr_.Add({Observation{42, name, v, type, t, 0}}, kOwnHost);
  }

  // Sets LastFlush by a first snapshot at `a` (a whole minute) with nothing pending.
  void FirstFlushAt(ts::Ts a) { ASSERT_THAT(aggr_.Snapshot(a), IsEmpty()); }

  rz::testing::CaptureLogger log_;
  FakeClock clock_{At(0, 0).Time()};
  Aggregator aggr_ = NewAggregator();
};

TEST_F(AggregatorTest, FirstSnapshotFlushesOnlyAtAWholeMinute) {
  struct Case {
    ts::Ts a;
    bool flushes;
  } cases[] = {{At(1, 7), false}, {At(1, 59), false}, {At(1, 0), true}, {At(2, 0), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.seconds());
    Aggregator aggr;
    rz::testing::CaptureLogger log;
    aggr.SetLogger(&log);
    FakeClock clock(At(0, 30).Time());
    aggr.SetClock(clock);
    aggr.Add({Observation{42, "a.b", 5, 'g', At(0, 30), 0}}, kOwnHost);
    std::vector<ObservationMatrix> got = aggr.Snapshot(c.a);
    if (c.flushes) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_THAT(PointsOf(got[0], 42, "a.b"), ElementsAre(std::pair{At(0, 30).seconds(), 5.0}));
      EXPECT_EQ(aggr.LastFlush(), c.a);
      EXPECT_EQ(log.Count("flushing observations at timestamp " + std::to_string(c.a.seconds()) +
                          " with LastFlush 0"),
                1);
      EXPECT_EQ(log.Count("flushed 1 observation intervals"), 1);
    } else {
      EXPECT_THAT(got, IsEmpty());
      EXPECT_EQ(aggr.LastFlush(), ts::Ts());
      EXPECT_THAT(log.Lines(), ElementsAre("flushed 0 observation intervals"));
      EXPECT_EQ(aggr.Vector({42, "a.b"})->GetPoints().size(), 1u);
    }
  }
}

TEST_F(AggregatorTest, LaterSnapshotsFlushOnlyInANewInterval) {
  FirstFlushAt(At(0, 0));
  Obs("a.b", 'g', At(0, 10), 1);
  EXPECT_THAT(aggr_.Snapshot(At(0, 59)), IsEmpty());  // same interval as LastFlush
  EXPECT_EQ(aggr_.LastFlush(), At(0, 0));
  EXPECT_EQ(aggr_.Snapshot(At(1, 5)).size(), 1u);
  EXPECT_EQ(aggr_.LastFlush(), At(1, 5));
}

TEST_F(AggregatorTest, CutsTheEndedMinuteAndKeepsTheNext) {
  FirstFlushAt(At(0, 0));
  Obs("a.b", 'g', At(0, 10), 3);
  Obs("a.b", 'g', At(1, 2), 4);
  log_.Clear();
  std::vector<ObservationMatrix> got = aggr_.Snapshot(At(1, 0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Dump(got[0]), (MatrixDump{{{42, "a.b"}, {'g', {{At(0, 10).seconds(), 3.0}}}}}));
  EXPECT_THAT(aggr_.Vector({42, "a.b"})->GetPoints(), ElementsAre(DataPoint{4, At(1, 2)}));
  EXPECT_EQ(aggr_.LastFlushed({42, "a.b"}), At(1, 0));
  EXPECT_THAT(log_.Lines(),
              ElementsAre(absl::StrFormat("flushing observations at timestamp %d with LastFlush %d",
                                          At(1, 0).seconds(), At(0, 0).seconds()),
                          "flushed 1 observation intervals"));
}

// A key with a point every second, cut at hh:mm:05 as the loop does: its vector grows past
// a minute's points before the first cut, and from then on keeps room for one more minute
// and a few seconds, not the doubling's 128 points, without moving between cuts.
TEST_F(AggregatorTest, AfterACutAVectorKeepsRoomForTheNextMinuteOnly) {
  FirstFlushAt(At(0, 0));
  size_t room = 0;
  for (uint32_t minute = 0; minute < 4; ++minute) {
    for (uint32_t s = minute == 0 ? 0 : 6; s < 66; ++s) Obs("a.b", 'g', At(minute, s), s + 1.5);
    if (minute == 0) {
      EXPECT_GE(aggr_.PointCapacity({42, "a.b"}), 128u);
    }
    std::vector<ObservationMatrix> got = aggr_.Snapshot(At(minute + 1, 0));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(PointsOf(got[0], 42, "a.b").size(), 60u);
    const std::unique_ptr<const telemetry::ObservationVector> v = aggr_.Vector({42, "a.b"});
    const std::vector<DataPoint>& rest = v->GetPoints();
    ASSERT_EQ(rest.size(), 6u);
    EXPECT_EQ(rest.front(), (DataPoint{61.5, At(minute + 1, 0)}));
    EXPECT_EQ(rest.back(), (DataPoint{66.5, At(minute + 1, 5)}));
    EXPECT_GE(aggr_.PointCapacity({42, "a.b"}), 66u);
    EXPECT_LE(aggr_.PointCapacity({42, "a.b"}), 80u);
    if (minute >= 2) {
      EXPECT_EQ(aggr_.PointCapacity({42, "a.b"}), room) << minute;
    }
    room = aggr_.PointCapacity({42, "a.b"});
  }
}

TEST_F(AggregatorTest, OddFlushTimeTakesOldestIntervalUnlessItStartsAtTheFlushTime) {
  FirstFlushAt(At(0, 0));
  // Running interval: 12:01:20 is flushed at 12:01:30, and later 12:01 points are stale.
  Obs("run", 'g', At(1, 20), 1);
  // An interval after the flush time is flushed too.
  Obs("ahead", 'g', At(3, 0), 2);
  // An interval starting exactly at the flush time stays.
  Obs("exact", 'g', At(1, 30), 3);  // floor is 12:01:00, not the flush time: flushed
  std::vector<ObservationMatrix> got = aggr_.Snapshot(At(1, 30));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Dump(got[0]).size(), 3u);
  EXPECT_EQ(aggr_.LastFlushed({42, "run"}), At(2, 0));
  EXPECT_EQ(aggr_.LastFlushed({42, "ahead"}), At(4, 0));

  Obs("run", 'g', At(1, 40), 5);
  Obs("ahead", 'g', At(3, 30), 6);
  EXPECT_TRUE(aggr_.Vector({42, "run"})->GetPoints().empty());
  EXPECT_TRUE(aggr_.Vector({42, "ahead"})->GetPoints().empty());
  EXPECT_EQ(
      log_.Count(absl::StrFormat("metric run is stale (ts=%d, lastFlush=%d), skipping aggregation",
                                 At(1, 40).seconds(), At(2, 0).seconds())),
      1);
  EXPECT_EQ(log_.Count("is stale"), 1);  // logged once per process
  Obs("run", 'g', At(2, 0), 9);          // the LastFlushed second itself is not stale
  EXPECT_THAT(aggr_.Vector({42, "run"})->GetPoints(), ElementsAre(DataPoint{9, At(2, 0)}));
  EXPECT_EQ(aggr_.LastSeen({42, "ahead"}), At(3, 30));  // stale ones count as seen

  Obs("exact2", 'g', At(3, 0), 7);
  Obs("exact2", 'g', At(3, 5), 8);
  got = aggr_.Snapshot(At(3, 0));  // takes only run's 12:02:00 point
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Dump(got[0]), (MatrixDump{{{42, "run"}, {'g', {{At(2, 0).seconds(), 9.0}}}}}));
  EXPECT_EQ(aggr_.Vector({42, "exact2"})->GetPoints().size(), 2u);
  EXPECT_FALSE(aggr_.LastFlushed({42, "exact2"}).has_value());
}

TEST_F(AggregatorTest, OnePassPerCompleteInterval) {
  FirstFlushAt(At(0, 0));
  for (uint32_t m : {0, 1, 2}) {
    Obs("a.b", 'g', At(m, 10), 10 + m);
    Obs("a.b", 'g', At(m, 20), 20 + m);
    Obs("e.f", 'g', At(m, 30), 1);  // more remains for it too, but a pass logs once
    Obs("e.f", 'g', At(m, 40), 1);
  }
  log_.Clear();
  std::vector<ObservationMatrix> got = aggr_.Snapshot(At(3, 0));
  ASSERT_EQ(got.size(), 3u);
  for (uint32_t m : {0, 1, 2}) {
    EXPECT_THAT(PointsOf(got[m], 42, "a.b"), ElementsAre(std::pair{At(m, 10).seconds(), 10.0 + m},
                                                         std::pair{At(m, 20).seconds(), 20.0 + m}));
  }
  EXPECT_EQ(log_.Count("more metrics remain"), 2);
  // The first pass names whichever of the two vectors it met first.
  const std::string ab = absl::StrFormat(
      "more metrics remain for host=42, a.b: ix=2,len=5 (currentInterval=%d, startTs=%d)",
      At(0, 0).seconds(), At(1, 10).seconds());
  const std::string ef = absl::StrFormat(
      "more metrics remain for host=42, e.f: ix=2,len=5 (currentInterval=%d, startTs=%d)",
      At(0, 0).seconds(), At(1, 30).seconds());
  EXPECT_EQ(log_.Count(ab) + log_.Count(ef), 1);
  EXPECT_EQ(log_.Count("flushed 3 observation intervals"), 1);
}

TEST_F(AggregatorTest, ALoneLastPointWaitsForTheNextFlush) {
  FirstFlushAt(At(0, 0));
  Obs("c.d", 'g', At(0, 5), 1);
  Obs("c.d", 'g', At(0, 6), 2);
  Obs("c.d", 'g', At(1, 7), 3);
  log_.Clear();
  std::vector<ObservationMatrix> got = aggr_.Snapshot(At(3, 0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(PointsOf(got[0], 42, "c.d"),
              ElementsAre(std::pair{At(0, 5).seconds(), 1.0}, std::pair{At(0, 6).seconds(), 2.0}));
  EXPECT_THAT(aggr_.Vector({42, "c.d"})->GetPoints(), ElementsAre(DataPoint{3, At(1, 7)}));
  EXPECT_EQ(log_.Count("more metrics remain"), 0);
}

// Observations of one key within 12:00, flushed at 12:01:00.
TEST_F(AggregatorTest, TypesTurnIntoPoints) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    uint8_t type;
    std::vector<std::pair<uint32_t, double>> obs;  // (second within 12:00, value)
    std::vector<std::pair<uint32_t, double>> want;
    size_t matrices;
  } cases[] = {
      {"counter sums a second", 'c', {{10, 3}, {10, 2}}, {{10, 5}}, 1},
      {"timer sums a second", 't', {{10, 3}, {10, 2}}, {{10, 5}}, 1},
      {"counter per second", 'c', {{10, 3}, {11, 4}, {30, 1}}, {{10, 3}, {11, 4}, {30, 1}}, 1},
      {"negative counter sum", 'c', {{10, -3}, {10, 1}}, {}, 1},
      {"derive rate", 'd', {{10, 100}, {13, 160}}, {{13, 20}}, 1},
      {"derive going down", 'd', {{10, 100}, {13, 160}, {20, 150}}, {{13, 20}}, 1},
      {"derive second reading of a second", 'd', {{10, 100}, {13, 160}, {13, 400}}, {{13, 20}}, 1},
      {"derive first reading only", 'd', {{10, 100}}, {}, 0},
      {"gauge first value stands", 'g', {{10, 5}, {10, 7}}, {{10, 5}}, 1},
      {"gauge not above zero", 'g', {{10, 0}, {11, -1}, {12, nan}, {13, -0.0}}, {}, 0},
      // The smallest positive double is above 0; infinity is no value and is ignored.
      {"gauge tiny kept, infinite ignored",
       'g',
       {{10, 4.9406564584124654e-324}, {11, inf}},
       {{10, 4.9406564584124654e-324}},
       1},
      {"gauge out of order", 'g', {{30, 1}, {10, 2}, {20, 3}}, {{10, 2}, {20, 3}, {30, 1}}, 1},
      {"other codes are gauges", 'x', {{10, 5}, {10, 7}}, {{10, 5}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Aggregator aggr;
    FakeClock clock(At(0, 59).Time());
    aggr.SetClock(clock);
    ASSERT_THAT(aggr.Snapshot(At(0, 0)), IsEmpty());
    for (auto [s, v] : c.obs) aggr.Add({Observation{0, "m", v, c.type, At(0, s), 0}}, 7);
    std::vector<ObservationMatrix> got = aggr.Snapshot(At(1, 0));
    ASSERT_EQ(got.size(), c.matrices);
    std::vector<std::pair<uint32_t, double>> want;
    for (auto [s, v] : c.want) want.emplace_back(At(0, s).seconds(), v);
    if (!got.empty()) {
      EXPECT_EQ(PointsOf(got[0], 7, "m"), want);  // host 0 became the default host
      if (!want.empty()) {
        EXPECT_EQ(Dump(got[0]).begin()->second.first, c.type);
      }
    }
  }
}

TEST_F(AggregatorTest, CounterRatesAcrossFlushes) {
  FirstFlushAt(At(0, 0));
  Obs("c", 'c', At(0, 59), 1);
  ASSERT_EQ(aggr_.Snapshot(At(1, 0)).size(), 1u);
  // 3 and 2 in the second after an already flushed point give 5.
  Obs("c", 'c', At(1, 0), 3);
  Obs("c", 'c', At(1, 0), 2);
  // After a gap the counter is re-based: 4 at 12:01:30 is 4 per second, not 4 over 30 s.
  Obs("c", 'c', At(1, 30), 4);
  std::vector<ObservationMatrix> got = aggr_.Snapshot(At(2, 0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(PointsOf(got[0], 42, "c"),
              ElementsAre(std::pair{At(1, 0).seconds(), 5.0}, std::pair{At(1, 30).seconds(), 4.0}));
  EXPECT_EQ(aggr_.GetCounter({42, "c"})->Value(), 10);
}

TEST_F(AggregatorTest, NonFiniteValuesAreIgnoredAndAnOverflowedCounterStartsAgain) {
  FirstFlushAt(At(0, 0));
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::nan("");
  for (uint8_t type : {'c', 'd', 'g', 't'}) {
    for (double v : {kInf, -kInf, kNaN}) {
      Obs(absl::StrCat("bad.", std::string(1, static_cast<char>(type))), type, At(0, 10), v);
    }
  }
  // Not even a key was made for them.
  EXPECT_EQ(aggr_.size(), 0u);

  // A counter whose per-second sum and then whose total overflow: the second that
  // overflows gives no point, the next one counts from a fresh start.
  Obs("big", 'c', At(0, 10), 1e308);
  Obs("big", 'c', At(0, 11), 1e308);
  Obs("big", 'c', At(0, 11), 1e308);  // the second's sum is +Inf
  Obs("big", 'c', At(0, 12), 7);
  Obs("big", 'c', At(0, 13), 2);
  std::vector<ObservationMatrix> got = aggr_.Snapshot(At(1, 0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(PointsOf(got[0], 42, "big"), ElementsAre(std::pair{At(0, 10).seconds(), 1e308},
                                                       std::pair{At(0, 12).seconds(), 7.0},
                                                       std::pair{At(0, 13).seconds(), 2.0}));
  EXPECT_EQ(aggr_.GetCounter({42, "big"})->Value(), 9);
  // And it goes on in the next minute as any counter does.
  Obs("big", 'c', At(1, 5), 4);
  got = aggr_.Snapshot(At(2, 0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(PointsOf(got[0], 42, "big"), ElementsAre(std::pair{At(1, 5).seconds(), 4.0}));
}

TEST_F(AggregatorTest, ObservationsFarAheadOfTheClockAreRefusedAndLoggedOncePerInterval) {
  FirstFlushAt(At(0, 0));
  const std::string refused =
      absl::StrFormat("metric ahead is in the future (ts=%d, now=%d), skipping aggregation",
                      At(1, 11).seconds(), At(0, 10).seconds());
  Obs("ahead", 'g', At(1, 11), 5, At(0, 10));  // 61 s ahead: refused
  Obs("ahead", 'g', At(1, 10), 6, At(0, 10));  // 60 s ahead: kept
  Obs("ahead", 'g', At(1, 12), 7, At(0, 10));  // refused, not logged again
  EXPECT_EQ(log_.Count(refused), 1);
  EXPECT_EQ(log_.Count("in the future"), 1);
  Obs("ahead", 'g', At(2, 11), 7, At(1, 10));  // 60 s later by the clock: logged again
  EXPECT_EQ(log_.Count("in the future"), 2);
  EXPECT_EQ(aggr_.LastSeen({42, "ahead"}), At(0, 10));  // refused ones are not "seen"

  // A far-future sample leaves real-time observations of its key alone: they still flush.
  Obs("real", 'g', At(0, 20), 1);
  Obs("real", 'g', At(50000, 0), 2, At(0, 21));
  Obs("real", 'g', At(0, 30), 3);
  std::vector<ObservationMatrix> got = aggr_.Snapshot(At(1, 0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(PointsOf(got[0], 42, "real"), ElementsAre(std::pair{At(0, 20).seconds(), 1.0},
                                                        std::pair{At(0, 30).seconds(), 3.0}));
  Obs("real", 'g', At(1, 5), 4);
  EXPECT_EQ(log_.Count("is stale"), 0);
}

// A sender that stamps one key with 100,000 distinct past minutes must not make the next
// snapshot run a pass per minute: seconds older than the delayed metrics' window are
// refused before a key is made, counted, and warned about at most once a minute.
TEST_F(AggregatorTest, AFloodOfOldSecondsIsRefusedAndTheKeysRecentDataStillFlushes) {
  aggr_.SetDelayed({"aws.", "gcp."});
  FirstFlushAt(At(0, 0));
  const ts::Ts now = At(20, 30);
  clock_.Set(now.Time());
  for (int k = 0; k < 5; ++k) {
    aggr_.Add({Observation{42, absl::StrCat("other.", k), 1, 'g', At(20, 5), 0}}, kOwnHost);
  }
  std::vector<Observation> flood;
  for (uint32_t m = 1; m <= 100000; ++m) {
    flood.push_back(Observation{42, "flood", 1, 'g', ts::Ts(now.seconds() - m * 60), 0});
  }
  aggr_.Add(flood, kOwnHost);
  // A delayed metric nearly 16 minutes late, and the flooded key's own recent data, are kept.
  aggr_.Add({Observation{42, "aws.late", 3, 'g', At(4, 40), 0},
             Observation{42, "aws.late", 4, 'g', At(4, 59), 0},
             Observation{42, "flood", 2, 'g', At(20, 10), 0},
             Observation{42, "flood", 3, 'g', At(20, 20), 0}},
            kOwnHost);
  // Every refused observation is counted; one WARN line so far.
  const uint64_t refused = aggr_.RefusedOld();
  EXPECT_GE(refused, 100000u - 17u);
  EXPECT_EQ(log_.Count("too old"), 1);

  log_.Clear();
  std::vector<ObservationMatrix> got = aggr_.Snapshot(At(21, 0));
  // One pass per minute still in the window (17 of them at most), not one per flooded minute.
  EXPECT_LE(got.size(), 18u);
  EXPECT_LE(log_.Lines().size(), 20u);
  std::vector<std::pair<uint32_t, double>> recent, late;
  for (const ObservationMatrix& m : got) {
    for (auto p : PointsOf(m, 42, "flood")) {
      if (p.first >= At(20, 0).seconds()) recent.push_back(p);
    }
    for (auto p : PointsOf(m, 42, "aws.late")) late.push_back(p);
  }
  EXPECT_THAT(recent, ElementsAre(std::pair{At(20, 10).seconds(), 2.0},
                                  std::pair{At(20, 20).seconds(), 3.0}));
  EXPECT_THAT(
      late, ElementsAre(std::pair{At(4, 40).seconds(), 3.0}, std::pair{At(4, 59).seconds(), 4.0}));

  // Within the minute: counted, not logged; a minute on, one line with the count.
  clock_.Set(At(21, 10).Time());
  aggr_.Add({Observation{42, "flood", 1, 'g', At(0, 1), 0}}, kOwnHost);
  EXPECT_EQ(log_.Count("too old"), 0);
  clock_.Set(At(21, 31).Time());
  aggr_.Add({Observation{42, "flood", 1, 'g', At(0, 2), 0}}, kOwnHost);
  ASSERT_EQ(log_.Count("too old"), 1);
  EXPECT_EQ(aggr_.RefusedOld(), refused + 2);
  // The first line reported one; the line a minute later counts every one since.
  EXPECT_THAT(log_.Lines().back(),
              HasSubstr(absl::StrCat(refused + 1, " observations refused since the last report")));
}

// A sender cycling names at line rate: past the bound on keys new keys are refused (and
// counted, with a WARN at most once a minute); the keys already held keep working.
TEST(AggregatorBoundTest, NewKeysBeyondTheBoundAreRefusedAndExistingKeysKeepWorking) {
  Settings settings;
  settings.max_keys = 1000;
  Aggregator aggr(settings);
  rz::testing::CaptureLogger log;
  aggr.SetLogger(&log);
  FakeClock clock(At(0, 5).Time());
  aggr.SetClock(clock);
  ASSERT_THAT(aggr.Snapshot(At(0, 0)), IsEmpty());
  for (int k = 0; k < 10; ++k) {
    aggr.Add({Observation{42, absl::StrCat("kept.", k), 1, 'c', At(0, 5), 0}}, kOwnHost);
  }
  std::vector<Observation> flood;
  for (uint64_t h = 1; h <= 20000; ++h) {
    flood.push_back(Observation{h, absl::StrCat("cycle.", h), 1, 'g', At(0, 6), 0});
  }
  clock.Set(At(0, 6).Time());
  aggr.Add(flood, kOwnHost);
  EXPECT_EQ(aggr.size(), 1000u);
  EXPECT_EQ(aggr.RefusedKeys(), 20000u - 990u);
  EXPECT_EQ(log.Count("new keys refused"), 1);
  // The held keys still take observations and flush.
  for (int k = 0; k < 10; ++k) {
    aggr.Add({Observation{42, absl::StrCat("kept.", k), 2, 'c', At(0, 7), 0}}, kOwnHost);
  }
  std::vector<ObservationMatrix> got = aggr.Snapshot(At(1, 0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(PointsOf(got[0], 42, "kept.3"),
              ElementsAre(std::pair{At(0, 5).seconds(), 1.0}, std::pair{At(0, 7).seconds(), 2.0}));
  // Within the minute no further line; a minute on, one with the count since the last.
  clock.Set(At(0, 50).Time());
  aggr.Add({Observation{7, "one.more", 1, 'g', At(0, 50), 0}}, kOwnHost);
  EXPECT_EQ(log.Count("new keys refused"), 1);
  clock.Set(At(1, 6).Time());
  aggr.Add({Observation{7, "two.more", 1, 'g', At(1, 6), 0}}, kOwnHost);
  ASSERT_EQ(log.Count("new keys refused"), 2);
  // The first line reported one; this one every refusal since (the flood's and two more).
  EXPECT_THAT(log.Lines().back(), HasSubstr("19011 new keys refused since the last report"));
  // Once quiet keys are purged there is room again.
  aggr.Snapshot(At(3, 30));
  clock.Set(At(3, 31).Time());
  aggr.Add({Observation{7, "after.purge", 1, 'g', At(3, 31), 0}}, kOwnHost);
  EXPECT_NE(aggr.Vector({7, "after.purge"}), nullptr);
}

// Binary names may hold any byte: the accumulator's lines show the ones outside printable
// ASCII escaped, so that a line feed in a name cannot forge a log line.
TEST_F(AggregatorTest, NamesInLogLinesAreEscaped) {
  FirstFlushAt(At(0, 0));
  const std::string raw = std::string("a\n") + "b\r" + std::string(1, '\x1b') + "\xff";
  Obs(raw, 'g', At(5, 0), 1, At(0, 10));  // in the future
  Obs(raw, 'g', At(0, 20), 1, At(0, 20));
  aggr_.Snapshot(At(1, 0));
  Obs(raw, 'g', At(0, 30), 1, At(1, 10));   // stale
  Obs(raw, 'g', At(0, 30), 1, At(40, 10));  // too old
  ASSERT_GE(log_.Count("future"), 1);
  ASSERT_GE(log_.Count("stale"), 1);
  for (const std::string& l : log_.Lines()) {
    for (char c : l) {  // (the logger keeps a line without its line end)
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << l;
    }
  }
  EXPECT_EQ(log_.Count("metric a\\x0ab\\x0d\\x1b\\xff is stale"), 1);
  EXPECT_EQ(log_.Count("metric a\\x0ab\\x0d\\x1b\\xff is too old"), 1);
}

TEST_F(AggregatorTest, DelayedMetricsWaitForTheirLastSecond) {
  struct Case {
    const char* name;
    uint32_t last_second;     // points at 12:00:30 .. 12:00:<last_second>
    uint32_t flushed_minute;  // the first snapshot minute that flushes it
  } cases[] = {
      {"aws.ec2.cpu", 58, 12},  // incomplete: waits until LastSeen (12:00:58) + 660
      {"aws.ec2.cpu", 59, 1},   // complete at 12:01:00
      {"gcp.vm.cpu", 59, 1},
      {"azure.vm.cpu", 58, 1},  // not delayed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.name, " ", c.last_second));
    Aggregator aggr;
    aggr.SetDelayed({"aws.", "gcp."});
    FakeClock clock(At(0, c.last_second).Time());
    aggr.SetClock(clock);
    ASSERT_THAT(aggr.Snapshot(At(0, 0)), IsEmpty());
    for (uint32_t s = 30; s <= c.last_second; ++s) {
      aggr.Add({Observation{42, c.name, 1, 'g', At(0, s), 0}}, kOwnHost);
    }
    uint32_t flushed_at = 0;
    for (uint32_t m = 1; m <= 13 && flushed_at == 0; ++m) {
      std::vector<ObservationMatrix> got = aggr.Snapshot(At(m, 0));
      EXPECT_EQ(aggr.SeenDelayed(), aggr.IsDelayedMetric(c.name));
      if (!got.empty()) {
        flushed_at = m;
        EXPECT_EQ(PointsOf(got[0], 42, c.name).size(), c.last_second - 30 + 1);
      }
    }
    EXPECT_EQ(flushed_at, c.flushed_minute);
  }
  // LastSeen + 660 exactly: 12:00:58 + 11:00 = 12:11:58.
  for (auto [second, matrices] : {std::pair{57u, 0u}, std::pair{58u, 1u}}) {
    Aggregator aggr;
    aggr.SetDelayed({"aws."});
    FakeClock clock(At(0, 58).Time());
    aggr.SetClock(clock);
    ASSERT_THAT(aggr.Snapshot(At(0, 0)), IsEmpty());
    aggr.Add({Observation{42, "aws.x", 1, 'g', At(0, 58), 0}}, kOwnHost);
    EXPECT_EQ(aggr.Snapshot(At(11, second)).size(), matrices) << second;
  }
}

TEST_F(AggregatorTest, PurgesQuietMetrics) {
  struct Case {
    const char* name;
    uint32_t silent;  // seconds between last seen and the flush
    bool kept;
  } cases[] = {
      {"a.b", 120, true},   {"a.b", 121, false},   {"aws.x", 121, true},
      {"aws.x", 960, true}, {"aws.x", 961, false}, {"gcp.y", 961, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.name, " ", c.silent));
    Aggregator aggr;
    aggr.SetDelayed({"aws.", "gcp."});
    ts::Ts seen = At(0, 10);
    FakeClock clock(seen.Time());
    aggr.SetClock(clock);
    // Points at 12:00:10 and 12:00:59, so that delayed metrics are complete too.
    aggr.Add({Observation{42, c.name, 1, 'c', At(0, 10), 0},
              Observation{42, c.name, 1, 'c', At(0, 59), 0}},
             kOwnHost);
    ASSERT_EQ(aggr.Snapshot(At(1, 0)).size(), 1u);  // first flush, now LastFlushed is set
    aggr.Snapshot(seen.Add(c.silent));
    EXPECT_EQ(aggr.Vector({42, c.name}) != nullptr, c.kept);
    EXPECT_EQ(aggr.GetCounter({42, c.name}) != nullptr, c.kept);
    EXPECT_EQ(aggr.LastSeen({42, c.name}).has_value(), c.kept);
    EXPECT_EQ(aggr.LastFlushed({42, c.name}).has_value(), c.kept);
    if (!c.kept) {
      // A purged key starts afresh: an old second is no longer stale and gets a new counter.
      aggr.Add({Observation{42, c.name, 6, 'c', At(0, 20), 0}}, kOwnHost);
      ASSERT_NE(aggr.Vector({42, c.name}), nullptr);
      EXPECT_EQ(aggr.Vector({42, c.name})->GetPoints().size(), 1u);
      EXPECT_EQ(aggr.GetCounter({42, c.name})->Value(), 0);
    }
  }
}

TEST_F(AggregatorTest, MixedTypesKeepTheFirstTypeAndNeverCrash) {
  FirstFlushAt(At(0, 0));
  Obs("g2d", 'g', At(0, 10), 5);
  Obs("g2d", 'd', At(0, 11), 100);  // no deriver: skipped
  Obs("g2d", 'd', At(0, 12), 200);
  Obs("d2c", 'd', At(0, 10), 100);
  Obs("d2c", 'c', At(0, 11), 3);  // summed as it is
  Obs("d2c", 'c', At(0, 11), 4);
  Obs("c2g", 'c', At(0, 10), 3);
  Obs("c2g", 'g', At(0, 11), 9);  // lands in the vector, flushed through the counter
  Obs("c2d", 'c', At(0, 10), 3);
  Obs("c2d", 'd', At(0, 11), 9);  // no deriver: skipped
  std::vector<ObservationMatrix> got = aggr_.Snapshot(At(1, 0));
  ASSERT_EQ(got.size(), 1u);
  MatrixDump d = Dump(got[0]);
  using P = std::vector<std::pair<uint32_t, double>>;
  MatrixDump want = {
      {{42, "g2d"}, {'g', P{{At(0, 10).seconds(), 5}}}},
      {{42, "d2c"}, {'d', P{{At(0, 11).seconds(), 7}}}},
      {{42, "c2g"}, {'c', P{{At(0, 10).seconds(), 3}, {At(0, 11).seconds(), 9}}}},
      {{42, "c2d"}, {'c', P{{At(0, 10).seconds(), 3}}}},
  };
  EXPECT_EQ(d, want);
}

// The listeners' batches of views go in without copies; host 0 is the default host.
TEST_F(AggregatorTest, AddTakesObservationBatches) {
  telemetry::ObservationBatch batch;
  batch.Add(0, "a", 1, 'g', At(0, 1));
  batch.Add(9, "a", 2, 'g', At(0, 1));
  batch.Add(9, "a", 3, 'g', At(0, 2));
  clock_.Set(At(0, 5).Time());
  aggr_.Add(batch, kOwnHost);
  EXPECT_THAT(aggr_.Vector({kOwnHost, "a"})->GetPoints(), ElementsAre(DataPoint{1, At(0, 1)}));
  EXPECT_THAT(aggr_.Vector({9, "a"})->GetPoints(),
              ElementsAre(DataPoint{2, At(0, 1)}, DataPoint{3, At(0, 2)}));
  EXPECT_EQ(aggr_.LastSeen({9, "a"}), At(0, 5));
  EXPECT_EQ(aggr_.size(), 2u);
}

}  // namespace
}  // namespace rz::accum

namespace rz::accum {
namespace {

// A batch is looked up in chunks ahead of the adds; the result must be that of adding its
// observations one at a time: keys new to the table that repeat within one chunk, across
// chunk borders, under two hosts, with short and long names and each type.
TEST(AggregatorBatchTest, ABatchAddsLikeItsObservationsOneByOne) {
  const std::string long_name(100, 'q');
  std::vector<Observation> batch;
  for (int i = 0; i < 70; ++i) {
    const uint8_t type = "cdgt"[i % 4];
    const std::string name = absl::StrCat(i % 8 == 0 ? long_name : "k", ".", i % 4);
    batch.push_back(Observation{static_cast<uint64_t>(i % 3 == 0 ? 0 : 42), name,
                                static_cast<double>(1 + i), type, At(0, 10 + i % 5), 0});
  }
  FakeClock clock(At(0, 20).Time());
  Aggregator whole, single;
  whole.SetClock(clock);
  single.SetClock(clock);
  whole.Add(batch, kOwnHost);
  for (const Observation& o : batch) single.Add({o}, kOwnHost);

  ASSERT_EQ(whole.size(), single.size());
  ASSERT_GT(whole.size(), 8u);
  for (const Observation& o : batch) {
    const ObservationKeyRef k(o.host == 0 ? kOwnHost : o.host, o.name);
    ASSERT_NE(single.Vector(k), nullptr);
    ASSERT_NE(whole.Vector(k), nullptr);
    EXPECT_EQ(*whole.Vector(k), *single.Vector(k)) << o.name;
    EXPECT_EQ(whole.GetDeriver(k) != nullptr, single.GetDeriver(k) != nullptr);
    if (whole.GetDeriver(k)) {
      EXPECT_EQ(*whole.GetDeriver(k), *single.GetDeriver(k));
    }
  }
  EXPECT_EQ(Dump(whole.Snapshot(At(1, 0)).at(0)), Dump(single.Snapshot(At(1, 0)).at(0)));
}

}  // namespace
}  // namespace rz::accum

namespace rz::accum {
namespace {

// The accumulator's dense point list against telemetry::ObservationVector, the plain list
// it replaces: after every step of each case both hold the same points (read by iteration,
// by index, front and back) and find the same seconds. The cases are the places where the
// masks and blocks could go wrong: the ends of a 64-second block, a point before the first
// block or in a block between two others, overwrites and sums there, cuts inside and
// across blocks, and the first and last seconds there are.
TEST(DensePointsTest, MatchesThePlainList) {
  enum Op { kPut, kSum, kErase };
  struct Step {
    Op op;
    uint32_t t;  // the second (kPut, kSum) or the count (kErase)
    double v;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  constexpr uint32_t k = 1700000000 / 64 * 64;  // the start of a block
  const Case cases[] = {
      {"block ends", {{kPut, k + 63, 1}, {kPut, k + 64, 2}, {kPut, k, 3}, {kPut, k + 127, 4}}},
      {"late point before the first block",
       {{kPut, k + 70, 1}, {kPut, k + 71, 2}, {kPut, k - 1, 3}, {kPut, k - 64, 4}}},
      {"a block between two others",
       {{kPut, k, 1},
        {kPut, k + 200, 2},
        {kPut, k + 100, 3},
        {kPut, k + 64, 4},
        {kPut, k + 130, 5}}},
      {"insert, overwrite and sum inside a block",
       {{kPut, k + 10, 1},
        {kPut, k + 12, 2},
        {kPut, k + 11, 3},
        {kPut, k + 11, 4},
        {kSum, k + 12, 5},
        {kSum, k + 9, 6},
        {kSum, k + 9, 7},
        {kPut, k + 63, 8},
        {kSum, k + 63, 9}}},
      {"sums at block ends",
       {{kSum, k + 63, 1}, {kSum, k + 64, 2}, {kSum, k + 63, 3}, {kSum, k + 64, 4}, {kSum, k, 5}}},
      {"cut inside a block",
       {{kPut, k + 1, 1}, {kPut, k + 2, 2}, {kPut, k + 3, 3}, {kErase, 2, 0}, {kPut, k + 2, 4}}},
      {"cut at a block's end",
       {{kPut, k + 62, 1},
        {kPut, k + 63, 2},
        {kPut, k + 64, 3},
        {kErase, 2, 0},
        {kPut, k + 63, 4}}},
      {"cut across blocks",
       {{kPut, k, 1},
        {kPut, k + 64, 2},
        {kPut, k + 65, 3},
        {kPut, k + 300, 4},
        {kErase, 3, 0},
        {kPut, k + 1, 5}}},
      {"cut of everything and more",
       {{kPut, k, 1}, {kPut, k + 64, 2}, {kErase, 5, 0}, {kPut, k, 3}}},
      {"the first and last seconds",
       {{kPut, 4294967295u, 1},
        {kPut, 0, 2},
        {kPut, 4294967232u, 3},
        {kPut, 63, 4},
        {kPut, 64, 5},
        {kSum, 4294967295u, 6},
        {kErase, 1, 0}}},
  };
  for (const Case& c : cases) {
    DensePoints dense;
    telemetry::ObservationVector plain;
    for (size_t s = 0; s < c.steps.size(); ++s) {
      const Step& st = c.steps[s];
      switch (st.op) {
        case kPut:
          dense.Put(ts::Ts(st.t), st.v);
          plain.AddDataPoint(ts::Ts(st.t), st.v);
          break;
        case kSum:
          dense.Sum(ts::Ts(st.t), st.v);
          plain.SumDataPoint(ts::Ts(st.t), st.v);
          break;
        case kErase:
          dense.EraseFront(st.t);
          plain.FlushN(st.t);
          break;
      }
      const std::vector<DataPoint>& want = plain.GetPoints();
      const std::string where = absl::StrCat(c.what, ", step ", s);
      ASSERT_EQ(dense.size(), want.size()) << where;
      EXPECT_EQ(std::vector<DataPoint>(dense.begin(), dense.end()), want) << where;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(dense[i], want[i]) << where << ", point " << i;
        EXPECT_EQ(dense.IndexOf(want[i].timestamp), static_cast<ptrdiff_t>(i)) << where;
      }
      if (!want.empty()) {
        EXPECT_EQ(dense.front(), want.front()) << where;
        EXPECT_EQ(dense.back(), want.back()) << where;
      }
      for (uint32_t t : {st.t - 1, st.t + 1, k - 65, k + 128}) {
        EXPECT_EQ(dense.IndexOf(ts::Ts(t)), plain.indexOfTimestamp(ts::Ts(t)))
            << where << ", " << t;
      }
    }
  }
}

}  // namespace
}  // namespace rz::accum
