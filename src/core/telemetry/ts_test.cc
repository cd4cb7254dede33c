/*
 * Checks the rounding, wrapping and hashing rules of Ts against fixed numbers, and the conversions
 * from and to absl::Time. The hashing tests build on each other: known digests pin down the exact
 * offset, a run over many seeds checks range and repeatability, and the last one ties
 * RandomlyWithin to Floor.
 */
#include "core/telemetry/ts.h"

#include <set>

#include "core/panic.h"
#include "gtest/gtest.h"

namespace rz::ts {
namespace {

TEST(TsTest, FloorAndCeil) {
  struct Case {
    uint32_t t, n, floor, ceil;
  } cases[] = {
      {119, 60, 60, 120},
      {120, 60, 120, 120},
      {121, 60, 120, 180},
      {0, 60, 0, 0},
      {59, 60, 0, 60},
      {7, 1, 7, 7},
      {4294967295u, 60, 4294967280u, 44},
  };
  // In the last row 4294967295 mod 60 is 15, so Ceil adds 45 and wraps past 2^32 to 44, which is
  // below t and not a multiple of 60.
  for (const Case& c : cases) {
    EXPECT_EQ(Ts(c.t).Floor(c.n), Ts(c.floor)) << c.t << " by " << c.n;
    EXPECT_EQ(Ts(c.t).Ceil(c.n), Ts(c.ceil)) << c.t << " by " << c.n;
  }
}

TEST(TsTest, ArithmeticWraps) {
  EXPECT_EQ(Ts(4294967295u).Add(2), Ts(1));
  EXPECT_EQ(Ts(1).Sub(2), Ts(4294967295u));
  EXPECT_LT(Ts(1), Ts(2));
}

TEST(TsTest, ZeroIntervalIsAProgrammingError) {
  EXPECT_THROW(Ts(5).Floor(0), Failure);
  EXPECT_THROW(Ts(5).Ceil(0), Failure);
  EXPECT_THROW(Ts(5).RandomlyWithinNext(0), Failure);
}

TEST(TsTest, RandomlyWithinNextIsMd5OfTheSeededSecond) {
  // MD5 of the big-endian bytes 00 00 00 00 is f1d3ff8443297732862df21dc4e57262, so the
  // offset of second 0 is 0xf1d3ff84 mod n.
  EXPECT_EQ(Ts(0).RandomlyWithinNext(60), Ts(0xf1d3ff84u % 60));
  EXPECT_EQ(Ts(0).RandomlyWithinNext(1000), Ts(0xf1d3ff84u % 1000));
  // The seed is added to t before hashing; further seeds are ignored.
  EXPECT_EQ(Ts(100).RandomlyWithinNext(60, {0xffffff9cu}), Ts(100 + 0xf1d3ff84u % 60));
  // 0xffffff9c is 2^32 - 100, so 100 plus the seed wraps to 0 and the digest of second 0 applies,
  // while the offset is still added to 100.
  EXPECT_EQ(Ts(100).RandomlyWithinNext(60, {0xffffff9cu, 7}), Ts(100 + 0xf1d3ff84u % 60));
}

TEST(TsTest, RandomlyWithinNextStaysInTheIntervalAndIsStable) {
  std::set<uint32_t> offsets;
  for (uint32_t seed = 0; seed < 200; ++seed) {
    Ts t(1700000000);
    Ts r = t.RandomlyWithinNext(60, {seed});
    EXPECT_GE(r, t);
    EXPECT_LT(r, t.Add(60));
    EXPECT_EQ(r, t.RandomlyWithinNext(60, {seed}));
    offsets.insert(r.seconds() - t.seconds());
  }
  EXPECT_GT(offsets.size(), 30u);  // seeds spread over the interval
}

TEST(TsTest, RandomlyWithinFloorsFirst) {
  Ts t(1700000017);
  EXPECT_EQ(t.RandomlyWithin(60, {42}), t.Floor(60).RandomlyWithinNext(60, {42}));
  // t mod 60 is 37, so 13 seconds later is 50, still in the same minute.
  EXPECT_EQ(t.RandomlyWithin(60, {42}), t.Add(13).RandomlyWithin(60, {42}));
}

TEST(TsTest, TimeConversions) {
  absl::Time at = absl::FromUnixSeconds(1700000000) + absl::Milliseconds(999);
  EXPECT_EQ(FromTime(at), Ts(1700000000));
  EXPECT_EQ(Ts(1700000000).Time(), absl::FromUnixSeconds(1700000000));
  // The cast to 32 bits drops the 2^32 and leaves 5.
  EXPECT_EQ(FromTime(absl::FromUnixSeconds((int64_t{1} << 32) + 5)), Ts(5));
  Ts before = FromTime(absl::Now());
  Ts now = Now();
  // The second may tick over between the two readings, so equality would fail now and then.
  EXPECT_GE(now, before);
}

}  // namespace
}  // namespace rz::ts
