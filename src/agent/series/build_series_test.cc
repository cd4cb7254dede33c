#include "agent/series/build_series.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "series/codec.h"

namespace rz::series {
namespace {

using telemetry::ObservationMatrix;

void Add(ObservationMatrix& m, uint64_t host, const std::string& name, uint32_t t, double v) {
  m.AddObservation({host, name, v, 'g', ts::Ts(t), 0});
}

// Sets maxMetricsPerPayload for one test.
class PayloadLimit {
 public:
  explicit PayloadLimit(int64_t n) : saved_(maxMetricsPerPayload.exchange(n)) {}
  ~PayloadLimit() { maxMetricsPerPayload = saved_; }

 private:
  int64_t saved_;
};

// "host:count" per HostMetrics, one text per payload.
std::vector<std::string> Shape(const std::vector<Payload>& payloads) {
  std::vector<std::string> out;
  for (const Payload& p : payloads) {
    std::string s;
    for (const HostMetrics& h : p)
      absl::StrAppend(&s, s.empty() ? "" : " ", h.host, ":", h.metrics.size());
    out.push_back(s);
  }
  return out;
}

ObservationMatrix Hosts(const std::vector<std::pair<uint64_t, int>>& hosts) {
  ObservationMatrix m;
  for (auto [host, n] : hosts) {
    for (int i = 0; i < n; ++i) Add(m, host, absl::StrCat("m", i), 60, 1);
  }
  return m;
}

TEST(BuildSeriesTest, CutsPayloadsWithTheRoomCounter) {
  PayloadLimit limit(5);
  const struct {
    std::vector<std::pair<uint64_t, int>> hosts;
    std::vector<std::string> want;
  } cases[] = {
      {{{1, 3}, {2, 4}, {3, 1}}, {"1:3 2:2", "2:2 3:1"}},
      {{{1, 5}, {2, 2}}, {"1:5", "2:2"}},  // an exact fill closes the payload
      {{{1, 2}, {2, 3}, {3, 1}}, {"1:2 2:3", "3:1"}},
      {{{1, 12}}, {"1:5", "1:5", "1:2"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Shape(buildSeries(Hosts(c.hosts), -1)), c.want);
  }
}

TEST(BuildSeriesTest, LimitIsReadWhenEachPayloadStarts) {
  PayloadLimit limit(120000);
  EXPECT_EQ(Shape(buildSeries(Hosts({{1, 3}, {2, 4}, {3, 1}}), 0)),
            std::vector<std::string>{"1:3 2:4 3:1"});
  maxMetricsPerPayload = 7500;
  EXPECT_EQ(Shape(buildSeries(Hosts({{1, 7501}}), 0)), (std::vector<std::string>{"1:7500", "1:1"}));
}

TEST(BuildSeriesTest, PointsAndStartTs) {
  ObservationMatrix m;
  Add(m, 9, "a", 125, 1.5);
  Add(m, 9, "a", 130, 0);             // zero: left out
  Add(m, 9, "a", 140, -2);            // negative: left out
  Add(m, 9, "a", 150, std::nan(""));  // not a number: left out
  Add(m, 9, "a", 160, HUGE_VAL);      // infinity: left out, the JSON writer refuses it
  Add(m, 9, "a", 190, 3);
  Add(m, 9, "zero", 61, 0);  // a series without points
  Add(m, 9, "zero", 62, -1);
  Add(m, 9, "B", 60, 1);  // sorts before "a" (byte order)
  std::vector<Payload> got = buildSeries(m, -1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 1u);
  const HostMetrics& h = got[0][0];
  EXPECT_EQ(h.host, 9u);
  ASSERT_EQ(h.metrics.size(), 3u);
  EXPECT_EQ(h.metrics[0], (MetricSeries{"B", 60, {{0, 1}}}));
  EXPECT_EQ(h.metrics[1], (MetricSeries{"a", 120, {{5, 1.5}, {70, 3}}}));
  EXPECT_EQ(h.metrics[2], (MetricSeries{"zero", 60, {}}));
  EXPECT_TRUE(MarshalSeries(got[0]).ok());
}

// Names that share long stems, end inside or right after the first 16 bytes, or hold NUL and
// bytes above 0x7f: byte order, from either build.
TEST(BuildSeriesTest, NamesSortByteByByte) {
  using namespace std::string_literals;
  const std::vector<std::string> want = {
      "Z",
      "a",
      "a\0"s,
      "a\0b"s,
      "0123456789abcdef",
      "0123456789abcdef\x01",
      "0123456789abcdeg",
      "mysql.status.innodb",
      "mysql.status.innodb_buffer_pool_pages",
      "mysql.status.innodb_rows_deleted",
      "mysql.status.innodb_rows_read",
      "\x7f",
      "\xff",
      "\xff\xfe",
  };
  std::vector<std::string> sorted = want;
  std::sort(sorted.begin(), sorted.end());
  ObservationMatrix m;
  for (uint64_t host : {4, 1}) {
    for (size_t i = 0; i < want.size(); ++i) {
      Add(m, host, want[(i * 5 + host) % want.size()], 60, 1);  // in a shuffled order
    }
  }
  ObservationMatrix copy = m;
  for (const std::vector<Payload>& got : {buildSeries(m, -1), buildSeries(std::move(copy), -1)}) {
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 2u);
    for (const HostMetrics& h : got[0]) {
      std::vector<std::string> names;
      for (const MetricSeries& s : h.metrics) names.push_back(s.name);
      EXPECT_EQ(names, sorted) << h.host;
    }
  }
}

TEST(BuildSeriesTest, ExactJson) {
  ObservationMatrix m;
  Add(m, 18446744073709551615ull, "host.cpu.user", 1700000045, 0.25);
  Add(m, 18446744073709551615ull, "host.cpu.user", 1700000046, 1e-7);
  Add(m, 18446744073709551615ull, "host.idle", 1700000045, 0);
  Add(m, 3, "x", 1700000100, 123456789012345680000.0);
  EXPECT_EQ(*MarshalSeries(buildSeries(m, 0).at(0)),
            R"([{"host":3,"metrics":[{"name":"x","startts":1700000100,"points":[)"
            R"({"X":0,"Y":123456789012345680000}]}]},)"
            R"({"host":18446744073709551615,"metrics":[)"
            R"({"name":"host.cpu.user","startts":1700000040,"points":[{"X":5,"Y":0.25},)"
            R"({"X":6,"Y":1e-7}]},{"name":"host.idle","startts":1700000040,"points":[]}]}])");
}

TEST(BuildSeriesTest, RankingWhenMaxQueryMetricsIsPositive) {
  ObservationMatrix m;
  for (int id = 1; id <= 7; ++id) Add(m, 1, absl::StrCat("host.queries.x.", id, ".tput"), 60, id);
  Add(m, 1, "host.cpu.user", 60, 1);
  for (int max : {-1, 0}) {
    std::vector<Payload> all = buildSeries(m, max);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0][0].metrics.size(), 8u) << max;
  }
  std::vector<Payload> top = buildSeries(m, 5);
  ASSERT_EQ(top.size(), 1u);
  std::vector<std::string> names;
  for (const auto& s : top[0][0].metrics) names.push_back(s.name);
  EXPECT_THAT(names, ::testing::ElementsAre("host.cpu.user", "host.queries.x.3.tput",
                                            "host.queries.x.4.tput", "host.queries.x.5.tput",
                                            "host.queries.x.6.tput", "host.queries.x.7.tput"));
}

// The dispatcher's build consumes the matrix; it must give exactly the payloads that the
// read-only build gives, across payload cuts, filtered values, lists longer than a
// minute's and the ranking path.
TEST(BuildSeriesTest, ConsumingTheMatrixGivesTheSamePayloads) {
  PayloadLimit limit(7);
  ObservationMatrix m;
  for (uint64_t host : {5, 2, 9}) {
    for (int i = 0; i < 6; ++i) {
      const std::string name = absl::StrCat(i % 2 ? "host.queries.x." : "m.", i, ".tput");
      for (int t = 0; t < 70 + i; ++t) {  // up to 75 points: some lists outgrow 64
        // Values that buildSeries leaves out, on the keys that are not ranked (the
        // accumulator sends only values above 0; ranking sums them).
        const bool ranked = i % 2 == 1;
        const double v = !ranked && t % 11 == 0   ? -1
                         : !ranked && t % 13 == 0 ? std::nan("")
                                                  : (t + 1) * 0.5 + i * host;
        Add(m, host, name, 120 + t, v);
      }
    }
    Add(m, host, "only.zeros", 200, 0);
  }
  for (int max : {-1, 2}) {
    ObservationMatrix copy = m;
    const std::vector<Payload> want = buildSeries(m, max);
    const std::vector<Payload> got = buildSeries(std::move(copy), max);
    EXPECT_EQ(Shape(got), Shape(want)) << max;
    EXPECT_EQ(got, want) << max;
    EXPECT_TRUE(copy.empty());
  }
}

// Packing in pieces (payloads larger than a piece) must give what the whole JSON gave: the
// same text once decompressed, and the same bytes where the payload is one piece or the
// level is -2. The payloads are those buildSeries cuts at the first limit, at the limits
// the sender halves it to after 413 answers, and at limits that split a host.
TEST(BuildSeriesTest, PackingInPiecesDecompressesToTheSameJson) {
  ObservationMatrix m;
  for (uint64_t host : {3ull, 1ull, 18446744073709551615ull}) {
    for (int i = 0; i < 400; ++i) {
      const std::string name =
          i % 50 == 7 ? absl::StrCat("odd \"<&>\" \xff\xfe.", i) : absl::StrCat("app.m", i, ".v");
      for (int t = 0; t < 1 + i % 60; ++t) {
        const double v = i % 3 == 0   ? t + 1
                         : i % 3 == 1 ? (t + 1) * 0.25 + i
                                      : (t + 1) / 3.0 * (i % 5 == 0 ? 1e-7 : 1e9);
        Add(m, host, name, 120 + t, v);
      }
    }
  }
  for (int64_t max : {kInitialMetricsPerPayload, kInitialMetricsPerPayload / 2,
                      kMinMetricsPerPayload, int64_t{150}}) {
    PayloadLimit limit(max);
    for (const Payload& payload : buildSeries(m, 0)) {
      const std::string json = MarshalSeries(payload).value();
      for (int level : {-2, -1, 0, 1, 9}) {
        for (size_t piece : {size_t{1}, size_t{5000}, size_t{100000}, kJsonPieceBytes}) {
          SCOPED_TRACE(absl::StrCat(max, " ", level, " ", piece, " ", payload.size()));
          absl::StatusOr<std::string> packed = CompressSeries(payload, level, piece);
          ASSERT_TRUE(packed.ok()) << packed.status();
          EXPECT_EQ(Gunzip(*packed).value(), json);
          if (level == -2 || SeriesJsonBound(payload) <= piece) {
            EXPECT_EQ(*packed, Gzip(json, level).value());
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace rz::series
