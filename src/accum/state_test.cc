// Save and Load: round trips, Load's refusals and damaged input.
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "accum/aggregator.h"
#include "core/cbor/cbor.h"
#include "core/fake_clock.h"
#include "core/gzip/gzip.h"
#include "core/text.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rz::accum {
namespace {

using telemetry::DataPoint;
using telemetry::Observation;
using telemetry::ObservationMatrix;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::string_view_literals;

constexpr uint32_t kNoon = 1700000400;  // 12:00:00, a multiple of 60
ts::Ts At(uint32_t minutes, uint32_t seconds) { return ts::Ts(kNoon + minutes * 60 + seconds); }

std::string SaveToString(const Aggregator& a) {
  std::ostringstream out;
  absl::Status s = a.Save(out);
  EXPECT_TRUE(s.ok()) << s;
  return out.str();
}

absl::Status LoadFromString(Aggregator& a, const std::string& data) {
  std::istringstream in(data);
  return a.Load(in);
}

std::string Gzip(std::string_view raw) {
  absl::StatusOr<std::string> packed = gzip::Compress(raw, gzip::kDefaultCompression);
  EXPECT_TRUE(packed.ok()) << packed.status();
  return packed.value_or("");
}

std::string Gunzip(const std::string& gz) {
  absl::StatusOr<std::string> raw = gzip::Decompress(gz, size_t{1} << 30);
  EXPECT_TRUE(raw.ok()) << raw.status();
  return raw.value_or("");
}

// A matrix as an ordered map, for comparisons.
using MatrixDump =
    std::map<std::pair<uint64_t, std::string>, std::pair<uint8_t, std::vector<DataPoint>>>;

std::vector<MatrixDump> DumpAll(const std::vector<ObservationMatrix>& ms) {
  std::vector<MatrixDump> out;
  for (const ObservationMatrix& m : ms) {
    MatrixDump& d = out.emplace_back();
    for (const auto& k : m.GetObservationKeys()) {
      telemetry::ObservationVector v = m.GetObservationVector(k);
      d[{k.host, k.name}] = {v.type, v.GetPoints()};
    }
  }
  return out;
}

// Builds a state with every kind of entry: counters and timers with derivers, derive
// readings, gauges, a delayed metric waiting for completion, flushed keys, several hosts
// and a name that is not UTF-8. LastFlush is 12:01:00; points of 12:00 and 12:01 pend.
void Fill(Aggregator& a, FakeClock* clock) {
  a.SetDelayed({"aws."});
  auto add = [&](uint64_t host, std::string name, uint8_t type, ts::Ts t, double v) {
    clock->Set(t.Time());
    a.Add({Observation{host, std::move(name), v, type, t, 0}}, 1);
  };
  const std::string odd_name = std::string("bin\xff\xfe.x", 7);
  for (uint32_t s = 0; s < 60; s += 7) {
    add(0, "own.count", 'c', At(0, s), s);
    add(5, "t.time", 't', At(0, s), 2 * s);
    add(5, "d.reading", 'd', At(0, s), 10.0 * s * s);
    add(6, "g.level", 'g', At(0, s), 0.5 + s);
    add(6, "aws.ec2.cpu", 'g', At(0, s), 3);
    add(7, odd_name, 'g', At(0, s), 1);
  }
  ASSERT_EQ(a.Snapshot(At(0, 0)).size(), 0u);  // first flush: nothing before 12:00
  for (uint32_t s = 1; s < 40; s += 5) {
    add(0, "own.count", 'c', At(1, s), 1);
    add(5, "d.reading", 'd', At(1, s), 40000.0 + s);
    add(8, "late.gauge", 'g', At(1, s), 9);
    add(7, odd_name, 'g', At(1, s), 2);
  }
  ASSERT_EQ(a.Snapshot(At(1, 0)).size(), 1u);
  for (uint32_t s = 40; s < 59; s += 3) add(5, "t.time", 't', At(1, s), 5);
}

// The observations and flushes applied to both sides after a round trip.
std::vector<MatrixDump> Continue(Aggregator& a, FakeClock* clock) {
  std::vector<MatrixDump> out;
  for (uint32_t m = 2; m < 16; ++m) {
    for (uint32_t s = 0; s < 60; s += 11) {
      clock->Set(At(m, s).Time());
      a.Add({Observation{0, "own.count", 2, 'c', At(m, s), 0},
             Observation{5, "d.reading", 50000.0 + m * 100 + s, 'd', At(m, s), 0},
             Observation{5, "t.time", 1, 't', At(1, 59), 0},  // stale after the first flush
             Observation{6, "g.level", 1.0 + s, 'g', At(m, s), 0}},
            1);
    }
    for (MatrixDump& d : DumpAll(a.Snapshot(At(m, 3)))) out.push_back(std::move(d));
  }
  return out;
}

// Every key that Fill and Continue use holds the same vector, counter, deriver, LastSeen
// and LastFlushed in both accumulators (or, unless `all_present`, is absent from both).
void ExpectSameKeys(const Aggregator& got, const Aggregator& want, bool all_present) {
  EXPECT_EQ(got.size(), want.size());
  const std::string odd_name = std::string("bin\xff\xfe.x", 7);
  for (auto [host, name] : std::vector<std::pair<uint64_t, std::string>>{{1, "own.count"},
                                                                         {5, "t.time"},
                                                                         {5, "d.reading"},
                                                                         {6, "g.level"},
                                                                         {6, "aws.ec2.cpu"},
                                                                         {7, odd_name},
                                                                         {8, "late.gauge"}}) {
    SCOPED_TRACE(name);
    telemetry::ObservationKeyRef k(host, name);
    if (all_present) {
      ASSERT_NE(want.Vector(k), nullptr);
    }
    ASSERT_EQ(got.Vector(k) != nullptr, want.Vector(k) != nullptr);
    if (want.Vector(k)) {
      EXPECT_EQ(*got.Vector(k), *want.Vector(k));
    }
    EXPECT_EQ(got.LastSeen(k), want.LastSeen(k));
    EXPECT_EQ(got.LastFlushed(k), want.LastFlushed(k));
    EXPECT_EQ(got.GetCounter(k) != nullptr, want.GetCounter(k) != nullptr);
    if (want.GetCounter(k)) {
      EXPECT_EQ(*got.GetCounter(k), *want.GetCounter(k));
    }
    EXPECT_EQ(got.GetDeriver(k) != nullptr, want.GetDeriver(k) != nullptr);
    if (want.GetDeriver(k)) {
      EXPECT_EQ(*got.GetDeriver(k), *want.GetDeriver(k));
    }
  }
}

TEST(StateTest, RoundTripGivesIdenticalSnapshots) {
  FakeClock clock1(absl::UnixEpoch()), clock2(absl::UnixEpoch());
  Aggregator original;
  original.SetClock(clock1);
  Fill(original, &clock1);
  const std::string saved = SaveToString(original);

  Aggregator loaded;
  loaded.SetDelayed({"aws."});
  loaded.SetClock(clock2);
  FakeClock loaded_load(At(1, 40).Time());
  loaded.SetLoadClock(loaded_load);
  ASSERT_TRUE(LoadFromString(loaded, saved).ok());

  EXPECT_EQ(loaded.LastFlush(), At(1, 0));
  EXPECT_EQ(loaded.SeenDelayed(), original.SeenDelayed());
  EXPECT_TRUE(loaded.SeenDelayed());
  EXPECT_EQ(loaded.size(), original.size());
  ExpectSameKeys(loaded, original, /*all_present=*/true);
  EXPECT_FALSE(original.Vector({7, std::string("bin\xff\xfe.x", 7)})->GetPoints().empty());

  // The same future gives the same snapshots, purges included.
  std::vector<MatrixDump> want = Continue(original, &clock1);
  std::vector<MatrixDump> got = Continue(loaded, &clock2);
  EXPECT_GT(want.size(), 10u);
  EXPECT_EQ(got, want);

  // Saving the loaded state again gives the same content (the order of keys may differ).
  Aggregator again;
  FakeClock again_load(At(16, 3).Time());
  again.SetLoadClock(again_load);
  EXPECT_TRUE(LoadFromString(again, SaveToString(loaded)).ok());
  EXPECT_EQ(again.size(), loaded.size());
  EXPECT_EQ(again.LastFlush(), loaded.LastFlush());
  ExpectSameKeys(again, loaded, /*all_present=*/false);
}

TEST(StateTest, EmptyStateRoundTrips) {
  Aggregator a;
  ASSERT_THAT(a.Snapshot(At(0, 0)), IsEmpty());
  Aggregator b;
  FakeClock b_load(At(0, 1).Time());
  b.SetLoadClock(b_load);
  ASSERT_TRUE(LoadFromString(b, SaveToString(a)).ok());
  EXPECT_EQ(b.LastFlush(), At(0, 0));
  EXPECT_EQ(b.size(), 0u);
}

TEST(StateTest, LoadRefusesStatesFromTheWrongTime) {
  Aggregator flushed;  // LastFlush 12:00:00
  ASSERT_THAT(flushed.Snapshot(At(0, 0)), IsEmpty());
  const std::string at_noon = SaveToString(flushed);
  const std::string never_flushed = SaveToString(Aggregator());
  struct Case {
    const char* what;
    const std::string& state;
    ts::Ts now;
    std::string error;  // empty: loads
  } cases[] = {
      {"721 s old", at_noon, At(0, 0).Add(721), "LastFlush is too old 12m1s"},
      {"720 s old", at_noon, At(0, 0).Add(720), ""},
      {"an hour old", at_noon, At(60, 0), "LastFlush is too old 1h0m0s"},
      {"just flushed", at_noon, At(0, 0), ""},
      {"10 s in the future", at_noon, At(0, 0).Sub(10), "LastFlush in the future 10s"},
      // A state saved before its first flush without a key has no second to judge it by.
      {"never flushed", never_flushed, At(0, 0),
       absl::StrCat("LastFlush is too old ", FormatDuration(absl::Seconds(kNoon)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Aggregator a;
    FakeClock load_clock(c.now.Time());
    a.SetLoadClock(load_clock);
    absl::Status s = LoadFromString(a, c.state);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s;
      EXPECT_EQ(a.LastFlush(), At(0, 0));
    } else {
      EXPECT_EQ(s.message(), c.error);
      EXPECT_EQ(a.LastFlush(), ts::Ts());
    }
  }
}

TEST(StateTest, AStateSavedBeforeItsFirstFlushIsJudgedByItsNewestSecond) {
  // A run stopped in its first minute: LastFlush 0, keys last seen at 12:00:10 and 12:00:12.
  Aggregator first;
  FakeClock clock(At(0, 10).Time());
  first.SetClock(clock);
  first.Add({Observation{7, "a.b", 5, 'g', At(0, 10), 0}}, 1);
  clock.Set(At(0, 12).Time());
  first.Add({Observation{7, "c.d", 6, 'g', At(0, 12), 0}}, 1);
  ASSERT_EQ(first.LastFlush(), ts::Ts());
  const std::string state = SaveToString(first);
  struct Case {
    const char* what;
    ts::Ts now;
    std::string error;  // empty: loads
  } cases[] = {
      {"2 s later", At(0, 14), ""},
      {"720 s after the newest second", At(0, 12).Add(720), ""},
      {"721 s after the newest second", At(0, 12).Add(721), "LastFlush is too old 12m1s"},
      {"10 s before the newest second", At(0, 2), "LastFlush in the future 10s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Aggregator a;
    FakeClock load_clock(c.now.Time());
    a.SetLoadClock(load_clock);
    absl::Status s = LoadFromString(a, state);
    if (!c.error.empty()) {
      EXPECT_EQ(s.message(), c.error);
      EXPECT_EQ(a.size(), 0u);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s;
    EXPECT_EQ(a.LastFlush(), ts::Ts());
    // The minute is flushed whole at the next minute, as in the run that saved it.
    std::vector<ObservationMatrix> got = a.Snapshot(At(1, 0));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(DumpAll(got),
              (std::vector<MatrixDump>{{{{7, "a.b"}, {'g', {DataPoint{5, At(0, 10)}}}},
                                        {{7, "c.d"}, {'g', {DataPoint{6, At(0, 12)}}}}}}));
  }
}

// A handmade state with the listed top-level fields. Its one vector, under the key
// (3, "a.b"), carries the given host and name.
std::string HandMade(const std::vector<std::string>& fields, ts::Ts last_flush,
                     uint64_t vector_host = 3, const std::string& vector_name = "a.b") {
  std::string raw;
  cbor::Writer w(&raw);
  w.Map(fields.size());
  for (const std::string& f : fields) {
    w.Text(f);
    if (f == "LastFlush") {
      w.UInt(last_flush.seconds());
    } else if (f == "SeenDelayed") {
      w.Bool(false);
    } else if (f == "Metrics") {
      w.Map(1);
      w.Map(2);
      w.Text("Host");
      w.UInt(3);
      w.Text("Name");
      w.Text("a.b");
      telemetry::ObservationVector v(vector_host, vector_name, 'g');
      v.AddDataPoint(At(0, 5), 1.5);
      w.Bytes(v.MarshalBinary());
    } else {
      w.Map(0);
    }
  }
  return Gzip(raw);
}

TEST(StateTest, LoadNeedsTheThreeStateMaps) {
  const std::vector<std::string> all = {"Metrics",     "Counters",  "Derivatives", "LastSeen",
                                        "LastFlushed", "LastFlush", "SeenDelayed"};
  struct Case {
    std::string dropped;
    bool loads;
  } cases[] = {{"Metrics", false},    {"Counters", false}, {"Derivatives", false},
               {"LastFlushed", true}, {"LastSeen", true},  {"SeenDelayed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dropped);
    std::vector<std::string> fields;
    for (const std::string& f : all) {
      if (f != c.dropped) fields.push_back(f);
    }
    fields.push_back("SomethingNew");  // unknown fields are skipped
    Aggregator a;
    FakeClock a_load(At(1, 0).Time());
    a.SetLoadClock(a_load);
    absl::Status s = LoadFromString(a, HandMade(fields, At(0, 30)));
    if (c.loads) {
      EXPECT_TRUE(s.ok()) << s;
      if (c.dropped != "Metrics") {
        EXPECT_THAT(a.Vector({3, "a.b"})->GetPoints(), ElementsAre(DataPoint{1.5, At(0, 5)}));
      }
    } else {
      EXPECT_EQ(s.message(), "invalid state");
      EXPECT_EQ(a.Vector({3, "a.b"}), nullptr);
    }
  }
}

// The accumulator keeps a vector's host and name only where they differ from its key's,
// which a handmade file can give: such a vector is still saved and flushed under its own.
TEST(StateTest, AVectorKeepsTheHostAndNameOfItsSavedForm) {
  const std::vector<std::string> fields = {"Metrics", "Counters", "Derivatives", "LastFlush"};
  struct Case {
    uint64_t host;
    std::string name;
  } cases[] = {{3, "a.b"}, {4, "a.b"}, {3, "x.y"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.host, " ", c.name));
    telemetry::ObservationVector want(c.host, c.name, 'g');
    want.AddDataPoint(At(0, 5), 1.5);
    Aggregator a;
    FakeClock a_load(At(1, 0).Time());
    a.SetLoadClock(a_load);
    ASSERT_TRUE(LoadFromString(a, HandMade(fields, At(0, 30), c.host, c.name)).ok());
    ASSERT_NE(a.Vector({3, "a.b"}), nullptr);
    EXPECT_EQ(a.Vector({3, "a.b"})->MarshalBinary(), want.MarshalBinary());

    Aggregator b;
    b.SetLoadClock(a_load);
    ASSERT_TRUE(LoadFromString(b, SaveToString(a)).ok());
    ASSERT_NE(b.Vector({3, "a.b"}), nullptr);
    EXPECT_EQ(b.Vector({3, "a.b"})->MarshalBinary(), want.MarshalBinary());

    std::vector<ObservationMatrix> got = b.Snapshot(At(1, 0));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(DumpAll(got),
              (std::vector<MatrixDump>{{{{c.host, c.name}, {'g', {DataPoint{1.5, At(0, 5)}}}}}}));
  }
}

TEST(StateTest, DamagedInputIsAnErrorAndChangesNothing) {
  FakeClock clock(absl::UnixEpoch());
  Aggregator source;
  source.SetClock(clock);
  Fill(source, &clock);
  const std::string good = SaveToString(source);
  const std::string raw = Gunzip(good);

  // The accumulator under test holds a state of its own that must survive every failure.
  Aggregator a;
  FakeClock a_load(At(1, 30).Time());
  a.SetLoadClock(a_load);
  FakeClock a_add(At(0, 10).Time());  // Add refuses seconds long past by its clock
  a.SetClock(a_add);
  a.Add({Observation{9, "keep.me", 4, 'g', At(0, 10), 0}}, 1);
  auto unchanged = [&] {
    ASSERT_NE(a.Vector({9, "keep.me"}), nullptr);
    EXPECT_THAT(a.Vector({9, "keep.me"})->GetPoints(), ElementsAre(DataPoint{4, At(0, 10)}));
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(a.LastFlush(), ts::Ts());
  };

  std::vector<std::pair<std::string, std::string>> bad = {
      {"empty", ""},
      {"not gzip", "hello, world"},
      {"trailing garbage", good + "xyz"},
      {"gzip of garbage", Gzip("\xff\x00garbage"sv)},
      {"cbor cut short", Gzip(raw.substr(0, raw.size() / 2))},
      {"trailing cbor", Gzip(raw + std::string(1, '\0'))},
      {"not a map", Gzip("\x83\x01\x02\x03")},
      // A map announcing 2^64-1 pairs, and a byte string announcing 2^32 bytes.
      {"huge map count", Gzip("\xbb\xff\xff\xff\xff\xff\xff\xff\xff"sv)},
      {"huge metrics", Gzip("\xa1\x67Metrics\xbb\xff\xff\xff\xff\xff\xff\xff\xff"sv)},
      {"huge bytes", Gzip("\xa1\x67Metrics\xa1\xa0\x5a\xff\xff\xff\xff"sv)},
      {"bad nested vector", Gzip("\xa1\x67Metrics\xa1\xa0\x42\xa1\x01"sv)},
      {"LastFlush too big", Gzip("\xa1\x69LastFlush\x1b\x01\x00\x00\x00\x00\x00\x00\x00"sv)},
  };
  // Every truncation of the file, and a flipped bit at a spread of positions.
  for (size_t n = 0; n < good.size(); n += std::max<size_t>(1, good.size() / 200)) {
    bad.emplace_back(absl::StrCat("cut at ", n), good.substr(0, n));
  }
  for (size_t i = 0; i < good.size(); i += std::max<size_t>(1, good.size() / 50)) {
    std::string flipped = good;
    flipped[i] ^= 0x10;
    // Some flips leave the content intact: the header's time and system bytes, the padding
    // bits of the last deflate byte, a match distance that finds the same bytes elsewhere.
    absl::StatusOr<std::string> inflated = gzip::Decompress(flipped, size_t{1} << 30);
    if (inflated.ok() && *inflated == raw) continue;
    bad.emplace_back(absl::StrCat("flipped at ", i), flipped);
  }
  for (const auto& [what, data] : bad) {
    SCOPED_TRACE(what);
    absl::Status s = LoadFromString(a, data);
    EXPECT_FALSE(s.ok());
    unchanged();
  }
  // A damaged CBOR body in a sound gzip member: every cut of the raw state.
  for (size_t n = 0; n < raw.size(); n += std::max<size_t>(1, raw.size() / 100)) {
    EXPECT_FALSE(LoadFromString(a, Gzip(raw.substr(0, n))).ok()) << n;
  }
  unchanged();
  EXPECT_TRUE(LoadFromString(a, good).ok());
  EXPECT_EQ(a.Vector({9, "keep.me"}), nullptr);
}

TEST(StateTest, LoadBoundsTheInflatedSize) {
  FakeClock clock(absl::UnixEpoch());
  Aggregator source;
  source.SetClock(clock);
  Fill(source, &clock);
  const std::string good = SaveToString(source);
  const size_t raw_size = Gunzip(good).size();

  Settings small;
  small.max_state_bytes = raw_size - 1;
  Aggregator a(small);
  FakeClock a_load(At(1, 30).Time());
  a.SetLoadClock(a_load);
  absl::Status s = LoadFromString(a, good);
  EXPECT_EQ(s.code(), absl::StatusCode::kResourceExhausted) << s;

  small.max_state_bytes = raw_size;
  Aggregator b(small);
  FakeClock b_load(At(1, 30).Time());
  b.SetLoadClock(b_load);
  EXPECT_TRUE(LoadFromString(b, good).ok());

  // A small file of zeros that inflates a thousandfold stops at the limit.
  Aggregator c(small);
  EXPECT_EQ(LoadFromString(c, Gzip(std::string(raw_size * 4, '\0'))).code(),
            absl::StatusCode::kResourceExhausted);
}

TEST(StateTest, ReadsSeveralGzipMembersInARow) {
  Aggregator a;
  ASSERT_THAT(a.Snapshot(At(0, 0)), IsEmpty());
  const std::string raw = Gunzip(SaveToString(a));
  Aggregator b;
  FakeClock b_load(At(0, 1).Time());
  b.SetLoadClock(b_load);
  EXPECT_TRUE(LoadFromString(b, Gzip(raw.substr(0, 5)) + Gzip(raw.substr(5))).ok());
  EXPECT_EQ(b.LastFlush(), At(0, 0));
}

TEST(StateTest, SaveReportsAFailingStream) {
  Aggregator a;
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(a.Save(out).ok());
}

}  // namespace
}  // namespace rz::accum
