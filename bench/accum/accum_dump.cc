// Writes every output of the accumulator for a fixed, irregular feed, so that two builds can
// be compared byte for byte (`cmp` of their files): a change to how the accumulator keeps
// its points must leave all of it as it was.
//
//   accum_dump <out-file>
//
// The feed: 3,000 keys of every type (counters, timers, derive readings, gauges; a tenth
// delayed, some of host 0, names short and long) over ten minutes, each key regular,
// gappy, sparse or several times a second, with points out of order, late across minutes,
// in the future, zero, negative and not finite. Written out, in order: every minute's
// matrices as series JSON and gzip (both series builders), each key's vector as text and in
// its serialised form, the saved state, and that state loaded and saved again (the loaded
// accumulator then carries on). Then single vectors under random insertions, sums and cuts
// over seconds far apart, after each step as text and serialised.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "accum/aggregator.h"
#include "agent/series/build_series.h"
#include "core/fake_clock.h"
#include "core/telemetry/telemetry.h"
#include "series/codec.h"
#include "series/series.h"

namespace rz {
namespace {

constexpr uint32_t kStart = 1700000400;  // a multiple of 60

uint64_t Mix(uint64_t x) {  // splitmix64
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

struct Rng {
  uint64_t s;
  uint64_t Next() { return Mix(s++); }
  uint64_t Below(uint64_t n) { return Next() % n; }
};

struct Key {
  uint64_t host;
  std::string name;
  uint8_t type;
  int pattern;  // 0 every second, 1 gappy, 2 sparse, 3 several a second
};

void Put(std::string& out, std::string_view what, std::string_view bytes) {
  out.append(what);
  absl::StrAppend(&out, " ", bytes.size(), "\n");
  out.append(bytes);
  out.push_back('\n');
}

void DumpMatrices(std::string& out, std::vector<telemetry::ObservationMatrix>& ms) {
  for (telemetry::ObservationMatrix& m : ms) {
    for (int way = 0; way < 2; ++way) {
      std::vector<series::Payload> payloads =
          way == 0 ? series::buildSeries(m, 0) : series::buildSeries(std::move(m), 0);
      for (const series::Payload& p : payloads) {
        absl::StatusOr<std::string> json = series::MarshalSeries(p);
        Put(out, "json", json.ok() ? *json : json.status().ToString());
        absl::StatusOr<std::string> gz = series::CompressSeries(p, series::kDefaultCompression);
        Put(out, "gzip", gz.ok() ? *gz : gz.status().ToString());
      }
    }
  }
}

void DumpState(std::string& out, const accum::Aggregator& aggr, const std::vector<Key>& keys) {
  for (const Key& k : keys) {
    const auto v = aggr.Vector({k.host == 0 ? 7 : k.host, k.name});
    if (v == nullptr) continue;
    Put(out, "text", v->String());
    Put(out, "cbor", v->MarshalBinary());
    absl::StrAppend(&out, "sum ", v->Sum(), "\n");
  }
  std::ostringstream saved;
  absl::Status s = aggr.Save(saved);
  Put(out, "state", s.ok() ? saved.str() : s.ToString());
}

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: accum_dump <out-file>\n");
    return 2;
  }
  std::string out;
  Rng rng{42};

  std::vector<Key> keys;
  static constexpr uint8_t kTypes[] = {'c', 't', 'd', 'g'};
  for (size_t i = 0; i < 3000; ++i) {
    Key k;
    k.host = i % 17 == 0 ? 0 : 1 + i % 13;
    k.name = absl::StrCat(i % 10 == 0 ? "aws." : "", i % 3 == 0 ? "m" : "app.requests.latency.", i,
                          i % 5 == 0 ? ".a_rather_long_suffix_beyond_forty_bytes" : "");
    k.type = kTypes[i % 4];
    k.pattern = static_cast<int>(rng.Below(4));
    keys.push_back(std::move(k));
  }

  accum::Aggregator aggr;
  aggr.SetDelayed({"aws."});
  FakeClock clock(absl::FromUnixSeconds(kStart));
  aggr.SetClock(clock);
  FakeClock load_clock(absl::FromUnixSeconds(kStart));
  aggr.SetLoadClock(load_clock);
  aggr.Snapshot(ts::Ts(kStart - 60));

  std::vector<double> level(keys.size(), 100);
  for (uint32_t now = kStart; now < kStart + 600; ++now) {
    clock.Set(absl::FromUnixSeconds(now));
    std::vector<telemetry::Observation> batch;
    for (size_t i = 0; i < keys.size(); ++i) {
      const Key& k = keys[i];
      int n = 1;
      if (k.pattern == 1 && rng.Below(2) == 0) n = 0;
      if (k.pattern == 2 && rng.Below(20) != 0) n = 0;
      if (k.pattern == 3) n = 1 + static_cast<int>(rng.Below(3));
      for (int j = 0; j < n; ++j) {
        telemetry::Observation o;
        o.host = k.host;
        o.name = k.name;
        o.type = k.type;
        uint32_t t = now;
        const uint64_t r = rng.Below(100);
        if (r < 8) {
          t = now - 1 - static_cast<uint32_t>(rng.Below(10));  // out of order
        } else if (r < 11) {
          t = now - 61 - static_cast<uint32_t>(rng.Below(200));  // late, across minutes
        } else if (r < 12) {
          t = now + static_cast<uint32_t>(rng.Below(90));  // ahead, some too far
        } else if (r < 13) {
          t = now - 1000 - static_cast<uint32_t>(rng.Below(100));  // too old, some kept
        }
        o.timestamp = ts::Ts(t);
        const uint64_t v = rng.Below(1000);
        if (k.type == 'd') {
          level[i] += v < 50 ? -double(v) : double(v % 37) * 1.25;
          o.value = level[i];
        } else if (v < 20) {
          o.value = 0;
        } else if (v < 30) {
          o.value = -double(v);
        } else if (v == 31) {
          o.value = std::numeric_limits<double>::quiet_NaN();
        } else if (v == 32) {
          o.value = 1e300;
        } else {
          o.value = double(v) / 7;
        }
        batch.push_back(std::move(o));
      }
    }
    aggr.Add(batch, 7);
    if (now % 60 == 5 || now % 97 == 0) {
      std::vector<telemetry::ObservationMatrix> ms = aggr.Snapshot(ts::Ts(now));
      absl::StrAppend(&out, "snapshot ", now, " ", ms.size(), "\n");
      DumpMatrices(out, ms);
      DumpState(out, aggr, keys);
    }
    if (now % 240 == 30) {
      // Through the saved state: the loaded accumulator carries on.
      std::ostringstream saved;
      if (!aggr.Save(saved).ok()) return 1;
      accum::Aggregator loaded;
      loaded.SetDelayed({"aws."});
      loaded.SetClock(clock);
      load_clock.Set(absl::FromUnixSeconds(now));
      loaded.SetLoadClock(load_clock);
      std::istringstream in(saved.str());
      absl::Status s = loaded.Load(in);
      absl::StrAppend(&out, "load ", s.ToString(), "\n");
      if (!s.ok()) return 1;
      DumpState(out, loaded, keys);
      aggr = std::move(loaded);
      aggr.SetClock(clock);
      aggr.SetLoadClock(load_clock);
    }
  }

  // Single vectors over seconds far apart.
  for (int round = 0; round < 200; ++round) {
    telemetry::ObservationVector v(round, absl::StrCat("v", round), 'g');
    const uint32_t base = round % 3 == 0 ? 0 : round % 3 == 1 ? 4294967000u : 1700000000u;
    for (int step = 0; step < 300; ++step) {
      const uint64_t r = rng.Below(100);
      uint32_t t;
      if (r < 50) {
        t = base + static_cast<uint32_t>(rng.Below(300));
      } else if (r < 60) {
        t = base + static_cast<uint32_t>(rng.Below(64)) * 64 + 63 * (r % 2);
      } else {
        t = static_cast<uint32_t>(rng.Next());
      }
      const double val = double(rng.Below(1000)) / 3;
      const uint64_t op = rng.Below(10);
      if (op < 5) {
        v.AddDataPoint(ts::Ts(t), val);
      } else if (op < 8) {
        v.SumDataPoint(ts::Ts(t), val);
      } else if (op < 9) {
        absl::StrAppend(&out, "has ", v.ContainsTimestamp(ts::Ts(t)), " ",
                        v.indexOfTimestamp(ts::Ts(t)), "\n");
      } else {
        v.FlushN(rng.Below(v.GetPoints().size() + 2));
      }
      Put(out, "text", v.String());
      Put(out, "cbor", v.MarshalBinary());
    }
    telemetry::ObservationVector back;
    absl::Status s = back.UnmarshalBinary(v.MarshalBinary());
    absl::StrAppend(&out, "roundtrip ", s.ToString(), " ", back == v, "\n");
  }

  std::ofstream(argv[1], std::ios::binary) << out;
  std::printf("%zu bytes\n", out.size());
  return 0;
}

}  // namespace
}  // namespace rz

int main(int argc, char** argv) { return rz::Main(argc, argv); }
