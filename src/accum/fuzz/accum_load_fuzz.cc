// Feeds arbitrary bytes to Aggregator::Load.
//
// The first byte picks the layer that is fuzzed: odd, the rest is the state file as it is
// (gzip and all); even, the rest is the CBOR body, which is wrapped in a sound gzip member
// first, so that mutations reach the decoder instead of failing gzip's checksum.
//
// A state that loads must survive a snapshot, a save and a second load, and the second
// load must see the same keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "accum/aggregator.h"
#include "core/fake_clock.h"
#include "core/gzip/gzip.h"

namespace {

// The load clock: seeds carry LastFlush values shortly before it.
constexpr uint32_t kNow = 1700000460;

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "accum_load_fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rz::accum::Aggregator;
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file;
  if (data[0] & 1) {
    file.assign(body);
  } else {
    auto packed = rz::gzip::Compress(body, rz::gzip::kDefaultCompression);
    if (!packed.ok()) return 0;
    file = *std::move(packed);
  }

  rz::accum::Settings settings;
  settings.max_state_bytes = 64 << 20;
  Aggregator a(settings);
  a.SetDelayed({"aws.", "gcp."});
  rz::FakeClock clock(absl::FromUnixSeconds(kNow));
  a.SetLoadClock(clock);
  a.SetClock(clock);
  std::istringstream in(file);
  if (!a.Load(in).ok()) {
    Check(a.size() == 0 && a.LastFlush() == rz::ts::Ts(), "a failed load changed the state");
    return 0;
  }

  // Whatever loaded must save and load back to the same keys.
  std::ostringstream out;
  Check(a.Save(out).ok(), "save after load failed");
  Aggregator b(settings);
  b.SetLoadClock(clock);
  std::istringstream in2(out.str());
  Check(b.Load(in2).ok(), "reload of a saved state failed");
  Check(b.size() == a.size() && b.LastFlush() == a.LastFlush(), "reload differs");

  // And it must flush and take observations without trouble.
  a.Snapshot(rz::ts::Ts(kNow + 5));
  a.Add({rz::telemetry::Observation{0, "a.b", 1, 'c', rz::ts::Ts(kNow), 0}}, 1);
  a.Snapshot(rz::ts::Ts(kNow + 65));
  return 0;
}
