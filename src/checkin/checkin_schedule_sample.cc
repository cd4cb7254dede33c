// Runs the check-in loop on a manual clock against the local API stand-in, one tick per
// second, and prints what happened as JSON for checkin_schedule_test.py:
//
//   checkin_schedule_sample TOKEN HOST_ID START_UNIX_SECONDS SECONDS
//   {"seed":N,"checkins":[ts,...],"debug":["\tCheckin done! Go again at ...",...]}
//
// "checkins" are the "ts" values of the check-in bodies the stand-in received, in order.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "checkin/checkin.h"
#include "checkin/testing/api_fixture.h"
#include "core/fake_clock.h"
#include "core/json/json.h"
#include "log/testing/captured_log.h"
#include "nlohmann/json.hpp"

int main(int argc, char** argv) {
  using namespace rz;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s TOKEN HOST_ID START SECONDS\n", argv[0]);
    return 2;
  }
  const std::string token = argv[1];
  const uint64_t host = std::strtoull(argv[2], nullptr, 10);
  const int64_t start = std::strtoll(argv[3], nullptr, 10);
  const int seconds = std::atoi(argv[4]);

  auto api = checkin::testing::LocalApi::Start();
  if (api == nullptr) {
    std::fprintf(stderr, "cannot start the API stand-in\n");
    return 1;
  }
  rz::testing::CapturedLog log(6);
  FakeClock clock(absl::FromUnixSeconds(start), FakeClock::kSleepWaitsForAdvance);
  checkin::Setup("ro-zavizuvoda", "1.9.178", "# Built from git abc", api->client(), clock);

  chan::Queue<absl::Time> unused(1);
  checkin::CheckinLoop loop(token, host, unused);
  for (int i = 0; i < seconds; ++i) {
    const absl::Time t = absl::FromUnixSeconds(start + i);
    clock.Set(t);
    loop.OnTick(t);
  }

  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("seed");
  w.Uint(loop.seed());
  w.Key("checkins");
  w.BeginArray();
  for (const auto& r : api->stand_in().Requests()) {
    w.Uint(nlohmann::json::parse(r.body)["ts"].get<uint64_t>());
  }
  w.EndArray();
  w.Key("debug");
  w.BeginArray();
  for (const std::string& line : log.Matching(log::LogLevel::kDebug, "Checkin done!")) {
    w.String(line);
  }
  w.EndArray();
  w.EndObject();
  checkin::Setup("", "", "", nullptr);
  std::printf("%s\n", out.c_str());
  return 0;
}
