/*
 * Checks the rate arithmetic of Deriver and Counter, then their serialised forms. The inputs are
 * picked so that the rates are whole numbers and can be compared exactly. Errors are tested with a
 * target that already holds state, which must survive the failed decode.
 */
#include "core/telemetry/timeseries.h"

#include <cmath>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rz::timeseries {
namespace {

using ::testing::HasSubstr;

TEST(DeriverTest, Derivative) {
  struct Case {
    const char* what;
    double prev_val;
    uint32_t prev_ts;
    double value;
    uint32_t t;
    double want;
  } cases[] = {
      {"rate", 100, 10, 160, 13, 20},
      {"no previous reading", 100, 0, 160, 13, 0},
      {"same second", 100, 10, 160, 10, 0},
      {"earlier second", 100, 10, 160, 9, 0},
      {"value went down", 100, 10, 99, 13, 0},
      {"unchanged", 100, 10, 100, 13, 0},
      {"NaN value", 100, 10, std::nan(""), 13, 0},
  };
  // The first row gives (160 - 100) / (13 - 10) = 20; the others each hit a condition that yields
  // 0, or a total that did not grow.
  for (const Case& c : cases) {
    Deriver d(c.prev_val, ts::Ts(c.prev_ts));
    EXPECT_EQ(d.Derivative(c.value, ts::Ts(c.t)), c.want) << c.what;
    EXPECT_EQ(d, Deriver(c.prev_val, ts::Ts(c.prev_ts))) << c.what << ": Derivative changed it";
  }
}

TEST(DeriverTest, AddStoresEveryReading) {
  Deriver d;
  EXPECT_EQ(d.Add(100, ts::Ts(10)), 0);
  EXPECT_EQ(d.CurrentTs(), ts::Ts(10));
  EXPECT_EQ(d.Add(160, ts::Ts(13)), 20);
  EXPECT_EQ(d.Add(50, ts::Ts(14)), 0);  // went down: 0, but stored
  EXPECT_EQ(d.PrevVal(), 50);
  // Measured from the stored drop: (60 - 50) / (19 - 14) = 2.
  EXPECT_EQ(d.Add(60, ts::Ts(19)), 2);
}

TEST(CounterTest, RateOfTheRunningTotal) {
  Counter c;
  EXPECT_EQ(c.CurrentTs(), ts::Ts());
  // A new counter is primed with 0 at the second before its first observation.
  c.Add(0, ts::Ts(99));
  EXPECT_EQ(c.CurrentTs(), ts::Ts(99));
  c.Add(5, ts::Ts(100));
  c.Add(7, ts::Ts(100));
  EXPECT_EQ(c.Value(), 12);
  EXPECT_EQ(c.CurrentTs(), ts::Ts(99));  // Add does not move an existing deriver
  // The total 5 + 7 = 12 is measured against 0 at second 99, one second earlier.
  EXPECT_EQ(c.Derivative(ts::Ts(100)), 12);
  c.Add(30, ts::Ts(101));
  // The total is now 42, so the rate is (42 - 12) / (103 - 100) = 10.
  EXPECT_EQ(c.Derivative(ts::Ts(103)), 10);
  EXPECT_EQ(c.CurrentTs(), ts::Ts(103));
}

TEST(CounterTest, DerivativeWithoutDeriverIsZeroAndStartsOne) {
  Counter c;
  EXPECT_EQ(c.Derivative(ts::Ts(50)), 0);
  EXPECT_EQ(c.CurrentTs(), ts::Ts(50));
}

TEST(SerialisationTest, RoundTrips) {
  Deriver d(160.25, ts::Ts(4294967295u));
  Deriver d2;
  ASSERT_TRUE(d2.UnmarshalBinary(d.MarshalBinary()).ok());
  EXPECT_EQ(d2, d);

  Counter empty;
  Counter c;
  c.Add(0, ts::Ts(99));
  c.Add(1e300, ts::Ts(100));
  Counter back;
  ASSERT_TRUE(back.UnmarshalBinary(c.MarshalBinary()).ok());
  EXPECT_EQ(back, c);
  // Decoding a record without a deriver must also clear the one left from the previous decode.
  ASSERT_TRUE(back.UnmarshalBinary(empty.MarshalBinary()).ok());
  EXPECT_EQ(back, empty);
  EXPECT_FALSE(back.deriver().has_value());
}

TEST(SerialisationTest, ErrorsLeaveTheTargetUnchanged) {
  Counter c;
  c.Add(3, ts::Ts(7));
  std::string good = c.MarshalBinary();
  // A counter whose nested deriver bytes are damaged.
  std::string bad_nested = good;
  // The deriver is written last, so the final byte belongs to its nested record.
  bad_nested[bad_nested.size() - 1] = '\xff';

  // In turn: no input, a record cut short, the damaged deriver, an extra byte after a whole
  // record, and a "Private" that holds an integer instead of a map.
  for (const std::string& data : {std::string(), good.substr(0, good.size() - 2), bad_nested,
                                  good + "x", std::string("\xa1\x67Private\x01", 10)}) {
    Counter target;
    target.Add(1, ts::Ts(2));
    Counter before = target;
    EXPECT_FALSE(target.UnmarshalBinary(data).ok());
    EXPECT_EQ(target, before);
  }

  Deriver d(1, ts::Ts(2));
  // Three bytes end inside the key text "Private".
  absl::Status s = d.UnmarshalBinary(Counter().MarshalBinary().substr(0, 3));
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("Deriver"));
  EXPECT_EQ(d, Deriver(1, ts::Ts(2)));
  // A PrevTs beyond 32 bits is refused.
  std::string wide("\xa1\x67Private\xa1\x66PrevTs\x1b\x00\x00\x00\x01\x00\x00\x00\x00", 27);
  // The encoded value is 2^32, one more than the largest second that fits.
  EXPECT_THAT(d.UnmarshalBinary(wide).message(), HasSubstr("out of range"));
}

}  // namespace
}  // namespace rz::timeseries
