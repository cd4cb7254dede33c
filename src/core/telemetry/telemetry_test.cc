/*
 * Checks the observation model through its public interface: which metric names are legal, how
 * keys hash and compare, how a vector orders, prints and serialises its points, and how the matrix
 * groups points by key. The tests share no state, so one can run alone or in another order. Where
 * a test spells out expected points, the Points helper first turns them into plain pairs that
 * gmock can match and print. Several damaged inputs for the decoder are real MarshalBinary output,
 * edited at places found by searching for the key texts.
 */
#include "core/telemetry/telemetry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "absl/hash/hash_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rz::telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The points as (second, value) pairs in stored order. The braces in double{p.value} make a
// temporary copy: emplace_back takes its arguments by reference, and no reference can be bound to
// the packed field.
std::vector<std::pair<uint32_t, double>> Points(const ObservationVector& v) {
  std::vector<std::pair<uint32_t, double>> out;
  for (const DataPoint& p : v.GetPoints()) out.emplace_back(p.timestamp.seconds(), double{p.value});
  return out;
}

// The rows cover both sides of the length limit (255 bytes pass, 256 fail) and the rules on the
// first byte, dots and the character set. The last row gives its length explicitly, because the
// NUL inside the literal would otherwise end the string after "a".
TEST(ValidMetricNameTest, Table) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a", true},
      {"a.-", true},
      {"Z", true},
      {"agents.hv_aggregator.beacon", true},
      {"a.b-c_d?e.F9", true},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      {"", false},
      {"9abc", false},
      {".abc", false},
      {"-abc", false},
      {"a..b", false},
      {"a.b.", false},
      {"a.", false},
      {"a b", false},
      {"a\tb", false},
      {"a/b", false},
      {"a\xc3\xa9", false},  // non-ASCII
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidMetricName(c.name), c.valid)
        << "\"" << c.name << "\" (" << c.name.size() << " bytes)";
  }
}

TEST(ObservationKeyTest, HashesAndComparesOnBothFields) {
  // Abseil's checker needs values that differ from each other as well as in single fields; it
  // verifies that equal keys hash alike and that unequal ones feed different data to the hash.
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({
      ObservationKey{1, "a"},
      ObservationKey{2, "a"},
      ObservationKey{1, "b"},
      ObservationKey{0, ""},
      ObservationKey{1, "ab"},
  }));
  ObservationKeyMap<int> m;
  m[ObservationKey{1, "a"}] = 1;
  m[ObservationKey{2, "a"}] = 2;
  m[ObservationKey{1, "b"}] = 3;
  EXPECT_EQ(m.size(), 3u);
  // Lookup by a borrowed key finds the same entries.
  EXPECT_EQ(m.find(ObservationKeyRef{2, "a"})->second, 2);
  EXPECT_EQ(m.find(ObservationKeyRef{1, "b"})->second, 3);
  // Host 3 has no entry although the name "a" exists under two other hosts, so a match on the name
  // alone would fail here.
  EXPECT_EQ(m.find(ObservationKeyRef{3, "a"}), m.end());
  // An owned and a borrowed key must hash alike, or a lookup by ObservationKeyRef would probe the
  // wrong slots. The owned key converts implicitly to a borrowed one for this call.
  EXPECT_EQ(ObservationKeyHash()(ObservationKey{7, "x.y"}),
            ObservationKeyHash()(ObservationKeyRef{7, "x.y"}));
}

TEST(ObservationTest, KeyAndPoint) {
  Observation o{42, "a.b", 12.5, kGauge, ts::Ts(100), 0};
  EXPECT_EQ(o.GetObservationKey(), (ObservationKey{42, "a.b"}));
  EXPECT_EQ(o.GetDataPoint(), (DataPoint{12.5, ts::Ts(100)}));
}

// Covers the places a point can land: the end, an occupied second, a gap and the front. Six calls
// leave five points, because the second value for 20 replaces the first instead of adding a point.
TEST(ObservationVectorTest, AddDataPointKeepsOrderAndOverwrites) {
  ObservationVector v(1, "a", kGauge);
  v.AddDataPoint(ts::Ts(10), 1);
  v.AddDataPoint(ts::Ts(20), 2);
  v.AddDataPoint(ts::Ts(30), 3);  // later: appended
  v.AddDataPoint(ts::Ts(20), 5);  // present: replaced
  v.AddDataPoint(ts::Ts(15), 4);  // earlier: inserted in order
  v.AddDataPoint(ts::Ts(5), 0);   // before all
  EXPECT_THAT(Points(v), ElementsAre(std::pair(5u, 0.0), std::pair(10u, 1.0), std::pair(15u, 4.0),
                                     std::pair(20u, 5.0), std::pair(30u, 3.0)));
}

TEST(ObservationVectorTest, SumDataPoint) {
  ObservationVector v(1, "a", kCounter);
  v.SumDataPoint(ts::Ts(10), 1.5);
  v.SumDataPoint(ts::Ts(10), 2);
  v.SumDataPoint(ts::Ts(12), 1);
  v.SumDataPoint(ts::Ts(11), 7);  // missing earlier second: inserted
  v.SumDataPoint(ts::Ts(11), 1);
  // Second 10 holds 1.5 + 2 = 3.5 and second 11 holds 7 + 1 = 8; with the 1 at second 12 the total
  // is 12.5.
  EXPECT_THAT(Points(v),
              ElementsAre(std::pair(10u, 3.5), std::pair(11u, 8.0), std::pair(12u, 1.0)));
  EXPECT_DOUBLE_EQ(v.Sum(), 12.5);
}

TEST(ObservationVectorTest, IndexOfTimestamp) {
  ObservationVector v;
  // An empty vector must give -1 as well; the backward scan has no newest point to start from.
  EXPECT_EQ(v.indexOfTimestamp(ts::Ts(1)), -1);
  for (uint32_t t : {10, 20, 30}) v.AddDataPoint(ts::Ts(t), t);
  EXPECT_EQ(v.indexOfTimestamp(ts::Ts(30)), 2);
  EXPECT_EQ(v.indexOfTimestamp(ts::Ts(10)), 0);
  // The three misses are a gap between points, a second before the first and a second after the
  // last.
  EXPECT_EQ(v.indexOfTimestamp(ts::Ts(25)), -1);
  EXPECT_EQ(v.indexOfTimestamp(ts::Ts(5)), -1);
  EXPECT_EQ(v.indexOfTimestamp(ts::Ts(31)), -1);
  EXPECT_TRUE(v.ContainsTimestamp(ts::Ts(20)));
  EXPECT_FALSE(v.ContainsTimestamp(ts::Ts(21)));
}

TEST(ObservationVectorTest, FlushNAndFlush) {
  // Builds a fresh vector with the values 10, 20, 30 and 40 at seconds 1 to 4, so that each flush
  // below starts from the full list.
  auto make = [] {
    ObservationVector v;
    for (uint32_t t = 1; t <= 4; ++t) v.AddDataPoint(ts::Ts(t), t * 10);
    return v;
  };
  ObservationVector v = make();
  v.FlushN(2);
  EXPECT_THAT(Points(v), ElementsAre(std::pair(3u, 30.0), std::pair(4u, 40.0)));
  v.FlushN(0);
  EXPECT_EQ(v.GetPoints().size(), 2u);
  // The size itself, one more and far more: a count beyond the end must empty the list rather than
  // erase past it.
  for (size_t n : {4, 5, 100}) {
    ObservationVector w = make();
    w.FlushN(n);
    EXPECT_TRUE(w.GetPoints().empty()) << n;
  }
  v = make();
  // Taken after the assignment, which may replace the buffer, and before Flush. The same address
  // after the next insert shows that the storage was kept.
  const DataPoint* storage = v.GetPoints().data();
  v.Flush();
  EXPECT_TRUE(v.GetPoints().empty());
  v.AddDataPoint(ts::Ts(9), 1);
  EXPECT_EQ(v.GetPoints().data(), storage);  // storage reused
}

TEST(ObservationVectorTest, String) {
  ObservationVector v(42, "a.b", kGauge);
  v.AddDataPoint(ts::Ts(1700000000), 12.5);
  v.AddDataPoint(ts::Ts(1700000001), -1);
  v.AddDataPoint(ts::Ts(1700000002), std::nan(""));
  // The index is padded to three columns after three spaces, which puts five spaces before a
  // one-digit index. NaN is printed as "NaN", not in the lower case that printf uses for %f.
  EXPECT_EQ(v.String(),
            "Host 42, Name a.b, Type g\n"
            "     0 1700000000 = 12.500000\n"
            "     1 1700000001 = -1.000000\n"
            "     2 1700000002 = NaN\n");
}

// Uses the largest host id and the largest second along with awkward values. The point at
// 4294967295 is added second but ends up last, since AddDataPoint sorts it behind the later calls.
TEST(ObservationVectorTest, MarshalRoundTrip) {
  ObservationVector v(18446744073709551615u, "agents.hv_aggregator.beacon", kCounter);
  v.AddDataPoint(ts::Ts(1), 0);
  v.AddDataPoint(ts::Ts(4294967295u), -0.0);
  v.AddDataPoint(ts::Ts(3), 0.1);
  v.AddDataPoint(ts::Ts(4), std::numeric_limits<double>::infinity());
  v.AddDataPoint(ts::Ts(5), 65504);
  v.AddDataPoint(ts::Ts(6), 1e-300);
  v.AddDataPoint(ts::Ts(7), std::numeric_limits<double>::quiet_NaN());
  ObservationVector back;
  ASSERT_TRUE(back.UnmarshalBinary(v.MarshalBinary()).ok());
  EXPECT_EQ(back.host, v.host);
  EXPECT_EQ(back.name, v.name);
  EXPECT_EQ(back.type, v.type);
  ASSERT_EQ(back.GetPoints().size(), v.GetPoints().size());
  // Values are compared by bit pattern: NaN is unequal to itself, so == would fail on a correct
  // result, and -0.0 equals 0.0, so == would miss a lost sign. The braces copy the packed value
  // before bit_cast binds a reference to it.
  for (size_t i = 0; i < v.GetPoints().size(); ++i) {
    EXPECT_EQ(back.GetPoints()[i].timestamp, v.GetPoints()[i].timestamp);
    EXPECT_EQ(std::bit_cast<uint64_t>(double{back.GetPoints()[i].value}),
              std::bit_cast<uint64_t>(double{v.GetPoints()[i].value}))
        << i;
  }

  ObservationVector empty;
  // The target still holds the vector decoded above, so this also shows that decoding replaces the
  // old contents, points included, rather than adding to them.
  ASSERT_TRUE(back.UnmarshalBinary(empty.MarshalBinary()).ok());
  EXPECT_EQ(back, empty);

  // Names that are not UTF-8 (the binary protocol does not check names) survive too.
  ObservationVector odd(1, std::string("\xff\x00z", 3), kGauge);
  ASSERT_TRUE(back.UnmarshalBinary(odd.MarshalBinary()).ok());
  EXPECT_EQ(back, odd);
}

TEST(ObservationVectorTest, MarshalIsCompactForLongPointLists) {
  ObservationVector v(1, "a", kGauge);
  for (uint32_t t = 0; t < 1000; ++t) v.AddDataPoint(ts::Ts(1700000000 + t), t * 0.37);
  // A point costs at most 9 bytes of value and 5 of timestamp; names are written once.
  EXPECT_LE(v.MarshalBinary().size(), 1000u * 14 + 64);
}

TEST(ObservationVectorTest, UnmarshalErrorsLeaveTheVectorUnchanged) {
  ObservationVector good(7, "a.b", kGauge);
  good.AddDataPoint(ts::Ts(10), 1);
  good.AddDataPoint(ts::Ts(20), 2);
  std::string bytes = good.MarshalBinary();

  ObservationVector unsorted(7, "a.b", kGauge);
  // Assigned through the mutable GetPoints, because AddDataPoint would sort the points and the bad
  // order would never reach the encoder.
  unsorted.GetPoints() = {{1, ts::Ts(20)}, {2, ts::Ts(10)}};

  std::string truncated = bytes.substr(0, bytes.size() - 1);
  std::string trailing = bytes + '\0';
  std::string not_a_map = "\x01";
  // Host 7 takes a single byte right after its key text, so one overwritten byte changes the type
  // and shifts nothing else.
  std::string wrong_type = bytes;
  // The host's value (an unsigned integer) turned into a text string of length 7.
  wrong_type[wrong_type.find("Host") + 4] = '\x67';
  // Columns announcing about 2^60 elements in a few bytes: nothing of that size may be
  // reserved up front (it would throw out of a function that returns a status).
  const std::string huge_count("\x9b\x0f\xff\xff\xff\xff\xff\xff\xff", 9);
  // With two points the element count is a single byte after the key text; it is swapped for the
  // nine-byte count.
  std::string huge_values = bytes;
  huge_values.replace(huge_values.find("Value") + 5, 1, huge_count);
  std::string huge_stamps = bytes;
  huge_stamps.replace(huge_stamps.find("Timestamp") + 9, 1, huge_count);

  struct Case {
    const char* what;
    std::string data;
    const char* error;
  } cases[] = {
      {"empty", "", "end of data"},
      {"truncated", truncated, "end of data"},
      {"trailing", trailing, "trailing bytes"},
      {"not a map", not_a_map, "expected map"},
      {"wrong type", wrong_type, "expected unsigned integer"},
      {"unsorted", unsorted.MarshalBinary(), "ascending time order"},
      {"huge value count", huge_values, "end of data"},
      {"huge timestamp count", huge_stamps, "end of data"},
  };
  for (const Case& c : cases) {
    // The target differs from the encoded vector in host, name, type and points, so a field
    // written before the error was found would show up in the comparison.
    ObservationVector target(1, "keep", kCounter);
    target.AddDataPoint(ts::Ts(5), 5);
    ObservationVector before = target;
    absl::Status s = target.UnmarshalBinary(c.data);
    EXPECT_FALSE(s.ok()) << c.what;
    EXPECT_THAT(s.message(), HasSubstr(c.error)) << c.what;
    EXPECT_EQ(target, before) << c.what;
  }
}

TEST(ObservationMatrixTest, CollectsPointsAndTypesPerKey) {
  ObservationMatrix m = NewObservationMatrix();
  EXPECT_TRUE(m.GetObservationKeys().empty());
  m.AddObservation({1, "a", 1, kGauge, ts::Ts(10), 0});
  m.AddObservation({1, "a", 2, kGauge, ts::Ts(11), 0});
  m.AddObservation({2, "a", 3, kCounter, ts::Ts(10), 0});
  m.AddObservation({1, "b", 4, kDerive, ts::Ts(10), 0});
  // Host 1 and host 2 both have an "a", and host 1 also has a "b": three keys from four
  // observations. The order is left open because the keys come out of a hash map.
  EXPECT_THAT(
      m.GetObservationKeys(),
      UnorderedElementsAre(ObservationKey{1, "a"}, ObservationKey{2, "a"}, ObservationKey{1, "b"}));
  ObservationVector v = m.GetObservationVector({1, "a"});
  EXPECT_EQ(v.host, 1u);
  EXPECT_EQ(v.name, "a");
  EXPECT_EQ(v.type, kGauge);
  EXPECT_THAT(Points(v), ElementsAre(std::pair(10u, 1.0), std::pair(11u, 2.0)));
  EXPECT_EQ(m.GetObservationVector({2, "a"}).type, kCounter);

  // An absent key gives an empty vector that still carries the requested host and name; type 0 is
  // none of the type codes.
  ObservationVector missing = m.GetObservationVector({9, "zz"});
  EXPECT_EQ(missing.host, 9u);
  EXPECT_EQ(missing.name, "zz");
  EXPECT_EQ(missing.type, 0);
  EXPECT_TRUE(missing.GetPoints().empty());
}

// AddPoints gives the matrix that adding the same points one by one gives: a new key, more
// points for a key already there (the latest type wins), and nothing for an empty list.
TEST(ObservationMatrixTest, AddPointsMatchesAddingEachPoint) {
  ObservationMatrix one = NewObservationMatrix();
  ObservationMatrix bulk = NewObservationMatrix();
  one.AddObservation({1, "a", 1, kGauge, ts::Ts(10), 0});
  one.AddObservation({1, "a", 2, kGauge, ts::Ts(11), 0});
  one.AddObservation({1, "a", 3, kCounter, ts::Ts(12), 0});
  one.AddObservation({2, "a", 4, kDerive, ts::Ts(10), 0});
  // The points for host 1 arrive in two batches with different types, so the second call has to
  // append to an existing list and replace its type.
  bulk.AddPoints({1, "a"}, kGauge, {{1, ts::Ts(10)}, {2, ts::Ts(11)}});
  bulk.AddPoints({1, "a"}, kCounter, {{3, ts::Ts(12)}});
  bulk.AddPoints({2, "a"}, kDerive, {{4, ts::Ts(10)}});
  bulk.AddPoints({3, "none"}, kGauge, {});

  // Host 3 must not appear, since its list was empty. The loop below walks only the keys of the
  // other matrix and would not notice an extra key here.
  EXPECT_THAT(bulk.GetObservationKeys(),
              UnorderedElementsAre(ObservationKey{1, "a"}, ObservationKey{2, "a"}));
  for (const ObservationKey& k : one.GetObservationKeys()) {
    const ObservationVector want = one.GetObservationVector(k);
    const ObservationVector got = bulk.GetObservationVector(k);
    EXPECT_EQ(got.type, want.type) << k.host << " " << k.name;
    EXPECT_EQ(Points(got), Points(want)) << k.host << " " << k.name;
  }
  EXPECT_EQ(bulk.GetObservationVector({1, "a"}).type, kCounter);
}

}  // namespace
}  // namespace rz::telemetry
