// Writes a small saved state to DIR/state.dat for cbor2_state_test.py, which reads it with an
// independent decoder.
//
//   accum_state_dump DIR
#include <fstream>
#include <iostream>
#include <string>

#include "accum/aggregator.h"

int main(int argc, char** argv) {
  using namespace rz;
  if (argc != 2) {
    std::cerr << "usage: accum_state_dump DIR\n";
    return 2;
  }
  constexpr uint32_t kNoon = 1700000400;
  accum::Aggregator a;
  FakeClock clock(absl::FromUnixSeconds(kNoon + 5));
  a.SetClock(clock);
  a.SetDelayed({"aws."});
  // 11:59: a counter, a derive with two readings and a delayed gauge that stays incomplete.
  a.Add({telemetry::Observation{4, "c.x", 3, 'c', ts::Ts(kNoon - 10), 0},
         telemetry::Observation{5, "d.y", 100, 'd', ts::Ts(kNoon - 9), 0},
         telemetry::Observation{5, "d.y", 160, 'd', ts::Ts(kNoon - 6), 0},
         telemetry::Observation{6, "aws.z", 2, 'g', ts::Ts(kNoon - 8), 0}},
        1);
  a.Snapshot(ts::Ts(kNoon));
  // 12:00, pending: a gauge of host 3.
  a.Add({telemetry::Observation{3, "a.b", 1.5, 'g', ts::Ts(kNoon + 5), 0}}, 1);
  std::ofstream out(std::string(argv[1]) + "/state.dat", std::ios::binary);
  absl::Status s = a.Save(out);
  out.close();
  if (!s.ok() || !out) {
    std::cerr << "save failed: " << s << "\n";
    return 1;
  }
  return 0;
}
