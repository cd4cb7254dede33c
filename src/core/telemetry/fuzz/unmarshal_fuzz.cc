// Fuzzes UnmarshalBinary of vectors, counters and derivers. A failed read must leave the
// target as it was; an accepted one must survive another round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/telemetry/telemetry.h"
#include "core/telemetry/timeseries.h"

namespace {

template <typename T>
void Check(std::string_view data, const T& initial) {
  T t = initial;
  std::string before = t.MarshalBinary();
  if (!t.UnmarshalBinary(data).ok()) {
    if (t.MarshalBinary() != before) abort();
    return;
  }
  std::string once = t.MarshalBinary();
  T u;
  if (!u.UnmarshalBinary(once).ok()) abort();
  if (u.MarshalBinary() != once) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  rz::telemetry::ObservationVector v(7, "keep.me", 'g');
  v.AddDataPoint(rz::ts::Ts(5), 1.5);
  Check(in, v);
  rz::timeseries::Counter c;
  c.Add(2, rz::ts::Ts(9));
  Check(in, c);
  Check(in, rz::timeseries::Deriver(3, rz::ts::Ts(4)));
  return 0;
}
