/*
 * Folds each new sample into a running value by a fixed weight; the variable form first sums its
 * warm-up samples in the same field.
 */
#include "core/ewma/ewma.h"

namespace rz::ewma {

namespace {
constexpr double kSimpleDecay = 2 / (kAvgMetricAge + 1);
}  // namespace

void SimpleEWMA::Add(double sample) {
  if (value_ == 0) {
    value_ = sample;
  } else {
    value_ = sample * kSimpleDecay + value_ * (1 - kSimpleDecay);
  }
}

void VariableEWMA::Add(double sample) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += sample;
    return;
  }
  // The eleventh sample turns the sum into a mean and is then blended in; count_ stays at 11, so
  // this runs once.
  if (count_ == kWarmupSamples) {
    ++count_;
    value_ /= kWarmupSamples;
  }
  value_ = value_ * (1 - decay_) + sample * decay_;
}

double VariableEWMA::Value() const { return count_ <= kWarmupSamples ? 0 : value_; }

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == kAvgMetricAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (age + 1));
}

}  // namespace rz::ewma
