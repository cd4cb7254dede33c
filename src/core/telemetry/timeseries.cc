/*
 * Computes rates from successive readings and saves and restores the state needed for that. A
 * Counter sums increments and hands its total to its Deriver, which divides the growth since the
 * previous reading by the seconds between them. In serialised form the deriver's complete record
 * is nested in the counter's as a byte string, so each class decodes its own format.
 */
#include "core/telemetry/timeseries.h"

#include <cmath>

#include "absl/strings/str_cat.h"
#include "core/cbor/cbor.h"
#include "core/status_macros.h"

namespace rz::timeseries {

double Deriver::Derivative(double value, ts::Ts t) const {
  // The negated comparisons are deliberate in effect: `!(value >= prev_val_)` is true for NaN,
  // where `value < prev_val_` would be false. Requiring prev_ts_ < t also keeps the unsigned
  // subtraction below from wrapping or giving zero.
  if (prev_ts_ == ts::Ts() || !(prev_ts_ < t) || !(value >= prev_val_)) return 0;
  return (value - prev_val_) / static_cast<double>(t.seconds() - prev_ts_.seconds());
}

double Deriver::Add(double value, ts::Ts t) {
  // The rate must be taken before the fields are overwritten.
  double rate = Derivative(value, t);
  prev_val_ = value;
  prev_ts_ = t;
  return rate;
}

std::string Deriver::MarshalBinary() const {
  std::string out;
  cbor::Writer w(&out);
  w.Map(1);
  w.Text("Private");
  w.Map(2);
  w.Text("PrevVal");
  w.Float(prev_val_);
  w.Text("PrevTs");
  w.UInt(prev_ts_.seconds());
  return out;
}

absl::Status Deriver::UnmarshalBinary(std::string_view data) {
  // Decoding fills a local object that is copied over *this only after the last check, so an error
  // halfway changes nothing.
  Deriver d;
  cbor::Reader r(data);
  absl::Status s = cbor::ReadRecord(r, [&](std::string_view key) -> absl::StatusOr<bool> {
    if (key != "Private") return false;
    RETURN_IF_ERROR(cbor::ReadRecord(r, [&](std::string_view f) -> absl::StatusOr<bool> {
      if (f == "PrevVal") {
        ASSIGN_OR_RETURN(d.prev_val_, r.ReadFloat());
        return true;
      }
      if (f == "PrevTs") {
        ASSIGN_OR_RETURN(uint64_t t, r.ReadUInt());
        // Checked before the cast, which would silently drop the high bits.
        if (t > UINT32_MAX) return absl::InvalidArgumentError("PrevTs out of range");
        d.prev_ts_ = ts::Ts(static_cast<uint32_t>(t));
        return true;
      }
      return false;
    }));
    return true;
  });
  if (s.ok() && !r.done()) s = absl::InvalidArgumentError("trailing bytes after the record");
  if (!s.ok()) return absl::InvalidArgumentError(absl::StrCat("Deriver: ", s.message()));
  *this = d;
  return absl::OkStatus();
}

void Counter::Add(double value, ts::Ts t) {
  counter_ += value;
  if (!deriver_) deriver_ = Deriver(0, t);
}

double Counter::Derivative(ts::Ts t) {
  // An empty deriver yields 0 now but stores the total and `t`, so the next call has a base.
  if (!deriver_) deriver_ = Deriver();
  return deriver_->Add(counter_, t);
}

std::string Counter::MarshalBinary() const {
  std::string out;
  cbor::Writer w(&out);
  w.Map(1);
  w.Text("Private");
  // The announced size must match the fields written below.
  w.Map(deriver_ ? 2 : 1);
  w.Text("Counter");
  w.Float(counter_);
  if (deriver_) {
    w.Text("Deriver");
    w.Bytes(deriver_->MarshalBinary());
  }
  return out;
}

absl::Status Counter::UnmarshalBinary(std::string_view data) {
  Counter c;
  cbor::Reader r(data);
  absl::Status s = cbor::ReadRecord(r, [&](std::string_view key) -> absl::StatusOr<bool> {
    if (key != "Private") return false;
    RETURN_IF_ERROR(cbor::ReadRecord(r, [&](std::string_view f) -> absl::StatusOr<bool> {
      if (f == "Counter") {
        ASSIGN_OR_RETURN(c.counter_, r.ReadFloat());
        return true;
      }
      if (f == "Deriver") {
        ASSIGN_OR_RETURN(std::string_view nested, r.ReadBytes());
        Deriver d;
        RETURN_IF_ERROR(d.UnmarshalBinary(nested));
        c.deriver_ = d;
        return true;
      }
      return false;
    }));
    return true;
  });
  if (s.ok() && !r.done()) s = absl::InvalidArgumentError("trailing bytes after the record");
  if (!s.ok()) return absl::InvalidArgumentError(absl::StrCat("Counter: ", s.message()));
  *this = c;
  return absl::OkStatus();
}

}  // namespace rz::timeseries
