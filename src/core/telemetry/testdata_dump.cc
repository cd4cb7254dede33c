// Writes a serialised vector, counter and deriver into a directory, for the independent
// decoder check in cbor2_decode_test.py.
//   telemetry_testdata_dump DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "core/telemetry/telemetry.h"
#include "core/telemetry/timeseries.h"

namespace {

// Replaces the file at `path`. Binary mode keeps newline bytes from being translated on platforms
// that do so. A failed open leaves the stream in an error state, so it gives false too.
bool Write(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace

// Returns 0 on success, 1 when a write fails and 2 on wrong usage.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  using rz::ts::Ts;
  rz::telemetry::ObservationVector v(18446744073709551615u, "agents.hv_aggregator.beacon",
                                     rz::telemetry::kCounter);
  v.AddDataPoint(Ts(1700000000), 1.5);
  v.AddDataPoint(Ts(1700000001), 0.1);
  v.AddDataPoint(Ts(4294967295u), -2);

  rz::timeseries::Deriver d;
  d.Add(100, Ts(10));
  d.Add(160.25, Ts(13));

  rz::timeseries::Counter c;
  // The zero creates the deriver at 1699999999; the next Add only raises the total to 12.5.
  c.Add(0, Ts(1699999999));
  c.Add(12.5, Ts(1700000000));

  // Has no deriver, so its record lacks the "Deriver" field.
  rz::timeseries::Counter bare;

  // Stops at the first failed write.
  bool ok = Write(dir + "/vector.cbor", v.MarshalBinary()) &&
            Write(dir + "/deriver.cbor", d.MarshalBinary()) &&
            Write(dir + "/counter.cbor", c.MarshalBinary()) &&
            Write(dir + "/counter_bare.cbor", bare.MarshalBinary());
  return ok ? 0 : 1;
}
