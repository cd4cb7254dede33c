/*
 * Checks the step from elapsed time to whole uptime seconds with fixed durations, so that no test
 * has to wait, and then the live reading within loose bounds.
 */
#include "core/uptime/uptime.h"

#include <chrono>

#include "gtest/gtest.h"

namespace rz::uptime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(UptimeTest, WholeSecondsSinceStartButAtLeastOne) {
  struct Case {
    std::chrono::steady_clock::duration elapsed;
    uint32_t want;
  } cases[] = {
      {milliseconds(0), 1},
      {milliseconds(999), 1},
      {milliseconds(1999), 1},
      {seconds(2), 2},
      {milliseconds(2999), 2},
      {milliseconds(3100), 3},
      {seconds(86400), 86400},
      {seconds(4294967295LL), 4294967295u},
      {seconds(4294967296LL * 2), 4294967295u},  // saturates, never wraps to a small value
  };
  // Fractions are cut, not rounded: 2999 ms reads 2.
  for (const Case& c : cases) {
    EXPECT_EQ(internal::UptimeSeconds(c.elapsed), c.want)
        << std::chrono::duration_cast<milliseconds>(c.elapsed).count() << " ms";
  }
}

TEST(UptimeTest, CountsFromProgramStart) {
  const uint32_t first = GetUptimeSeconds();
  EXPECT_GE(first, 1u);
  EXPECT_LT(first, 600u);  // this test program started moments ago
  // Equality is allowed, since both readings usually fall within the same second.
  EXPECT_GE(GetUptimeSeconds(), first);
}

}  // namespace
}  // namespace rz::uptime
