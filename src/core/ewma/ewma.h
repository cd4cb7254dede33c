// Exponentially weighted moving averages, used by the task runner to follow how fast a
// task fails.
//
//   std::unique_ptr<ewma::MovingAverage> avg = ewma::NewMovingAverage(5);
//   avg->Add(2.5);
//   double v = avg->Value();
//
// An average is not thread-safe: each one belongs to one task.
#ifndef RZ_CORE_EWMA_EWMA_H_
#define RZ_CORE_EWMA_EWMA_H_

#include <cstdint>
#include <memory>

namespace rz::ewma {

// The age, in samples, of the average that SimpleEWMA keeps.
inline constexpr double kAvgMetricAge = 30;

// The number of samples a VariableEWMA averages plainly before it starts to decay.
inline constexpr uint8_t kWarmupSamples = 10;

// A moving average of a series of samples.
class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double sample) = 0;
  virtual double Value() const = 0;
};

// An average of age 30 (decay 2/31) that starts from its first sample.
class SimpleEWMA final : public MovingAverage {
 public:
  // Takes the first sample as the average; later samples weigh 2/31. A zero average
  // (also one that has decayed to exactly zero) takes the next sample as it is.
  void Add(double sample) override;
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// An average with a chosen decay that reads 0 until it has warmed up: the first
// kWarmupSamples samples are averaged plainly, and the value is reported from the
// (kWarmupSamples+1)-th sample on.
class VariableEWMA final : public MovingAverage {
 public:
  // REQUIRES: 0 < decay <= 1 (2 / (age + 1) for an age in samples).
  explicit VariableEWMA(double decay) : decay_(decay) {}

  void Add(double sample) override;
  double Value() const override;

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// Returns a SimpleEWMA for an age of 30 samples, else a VariableEWMA with decay
// 2 / (age + 1).
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace rz::ewma

#endif  // RZ_CORE_EWMA_EWMA_H_
