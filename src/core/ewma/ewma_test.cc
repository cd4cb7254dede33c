#include "core/ewma/ewma.h"

#include <vector>

#include "gtest/gtest.h"

namespace rz::ewma {
namespace {

std::vector<double> Repeat(double v, int n) { return std::vector<double>(n, v); }

std::vector<double> Concat(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SimpleEWMATest, StartsFromFirstSampleThenDecaysByTwoThirtyFirsts) {
  struct Case {
    std::vector<double> samples;
    double want;
  } cases[] = {
      {{}, 0},
      {{4}, 4},
      {{4, 35}, 6},                     // 35*2/31 + 4*29/31
      {{4, 35, 6}, 6},                  // a sample equal to the average keeps it
      {{0, 7}, 7},                      // a zero average takes the next sample as it is
      {{10, -10}, 10 - 20.0 * 2 / 31},  // negative samples pull it down
  };
  for (const Case& c : cases) {
    SimpleEWMA avg;
    for (double s : c.samples) avg.Add(s);
    EXPECT_NEAR(avg.Value(), c.want, 1e-12) << ::testing::PrintToString(c.samples);
  }
}

TEST(VariableEWMATest, ReadsZeroUntilWarmedUpThenDecays) {
  struct Case {
    double decay;
    std::vector<double> samples;
    double want;
  } cases[] = {
      {1.0 / 3, {}, 0},
      {1.0 / 3, Repeat(10, 10), 0},  // ten samples: still warming up
      {1.0 / 3, Repeat(10, 11), 10},
      // 1..10 average to 5.5, then 5.5*2/3 + 21/3.
      {1.0 / 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 21}, 5.5 * 2 / 3 + 7},
      {1.0 / 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 21, 0}, (5.5 * 2 / 3 + 7) * 2 / 3},
      {0.5, Concat(Repeat(2, 10), {4, 8}), ((2 + 4) / 2.0 + 8) / 2},
      {1, Concat(Repeat(100, 11), {3}), 3},  // decay 1 keeps only the newest sample
  };
  for (const Case& c : cases) {
    VariableEWMA avg(c.decay);
    for (double s : c.samples) avg.Add(s);
    EXPECT_NEAR(avg.Value(), c.want, 1e-12)
        << "decay " << c.decay << " samples " << ::testing::PrintToString(c.samples);
  }
}

TEST(NewMovingAverageTest, AgeThirtyIsSimpleOtherAgesAreVariable) {
  std::unique_ptr<MovingAverage> simple = NewMovingAverage(30);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(simple.get()), nullptr);
  simple->Add(3);
  EXPECT_EQ(simple->Value(), 3);

  // Age 5: decay 2/6, and nothing but 0 before the eleventh sample.
  std::unique_ptr<MovingAverage> variable = NewMovingAverage(5);
  ASSERT_NE(dynamic_cast<VariableEWMA*>(variable.get()), nullptr);
  for (int i = 0; i < 10; ++i) variable->Add(6);
  EXPECT_EQ(variable->Value(), 0);
  variable->Add(0);
  EXPECT_NEAR(variable->Value(), 4, 1e-12);  // 6*2/3 + 0*1/3
}

}  // namespace
}  // namespace rz::ewma
