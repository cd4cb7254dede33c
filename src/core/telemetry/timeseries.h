// Counter and Deriver: the small state records that turn cumulative readings into
// per-second rates. Not safe for concurrent use; they belong to the accumulation task.
#ifndef RZ_CORE_TELEMETRY_TIMESERIES_H_
#define RZ_CORE_TELEMETRY_TIMESERIES_H_

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "core/telemetry/ts.h"

namespace rz::timeseries {

// The previous reading of a cumulative value. A new Deriver has no reading (PrevTs 0).
class Deriver {
 public:
  Deriver() = default;
  Deriver(double prev_val, ts::Ts prev_ts) : prev_val_(prev_val), prev_ts_(prev_ts) {}

  // The second of the previous reading (0: none yet).
  ts::Ts CurrentTs() const { return prev_ts_; }
  double PrevVal() const { return prev_val_; }

  // (value - PrevVal) / (t - PrevTs) when there is a previous reading, it is earlier than
  // `t` and `value` did not go down; 0 otherwise (also for a NaN value). Changes nothing.
  double Derivative(double value, ts::Ts t) const;
  // Derivative(value, t), then stores (value, t) as the previous reading.
  double Add(double value, ts::Ts t);

  // {"Private": {"PrevVal": float, "PrevTs": uint}} in CBOR (docs/state-encoding.md).
  std::string MarshalBinary() const;
  // On error returns it and leaves *this unchanged.
  absl::Status UnmarshalBinary(std::string_view data);

  friend bool operator==(const Deriver&, const Deriver&) = default;

 private:
  double prev_val_ = 0;
  ts::Ts prev_ts_;
};

// A running total of increments, with a Deriver that turns the total into a rate.
// A new Counter is empty and has no deriver.
class Counter {
 public:
  Counter() = default;

  // The running total.
  double Value() const { return counter_; }
  // The deriver's PrevTs, or 0 without a deriver.
  ts::Ts CurrentTs() const { return deriver_ ? deriver_->CurrentTs() : ts::Ts(); }
  const std::optional<Deriver>& deriver() const { return deriver_; }

  // Adds `value` to the total; a counter without a deriver gets one with PrevVal 0 and
  // PrevTs `t`.
  void Add(double value, ts::Ts t);
  // The deriver's Add of the running total at `t`: the rate since the previous call. A
  // counter without a deriver first gets an empty one (so the result is 0).
  double Derivative(ts::Ts t);

  // {"Private": {"Counter": float, "Deriver": bytes}} in CBOR; "Deriver" holds the
  // deriver's own MarshalBinary and is left out when there is none.
  std::string MarshalBinary() const;
  // On error returns it and leaves *this unchanged.
  absl::Status UnmarshalBinary(std::string_view data);

  friend bool operator==(const Counter&, const Counter&) = default;

 private:
  double counter_ = 0;
  std::optional<Deriver> deriver_;
};

}  // namespace rz::timeseries

#endif  // RZ_CORE_TELEMETRY_TIMESERIES_H_
