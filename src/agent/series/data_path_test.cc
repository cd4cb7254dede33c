// The data path end to end: real listeners on loopback, the accumulator, buildSeries and a
// packed work unit. One bad observation must be refused on its own and cost nothing else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "accum/aggregator.h"
#include "agent/series/build_series.h"
#include "agent/workunit/workunit.h"
#include "core/fake_clock.h"
#include "core/telemetry/ts.h"
#include "core/testing/capture_logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ingest/server.h"
#include "platform/fd.h"
#include "series/codec.h"

namespace rz {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr uint64_t kOwnHost = 1;

void Put(std::string* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>(v >> (8 * i)));
}

struct Record {
  double value;
  char type;
  std::string name;
};

// A binary sample: header (length, count, host, timestamp), then the records.
std::string Sample(uint64_t host, uint32_t t, const std::vector<Record>& records) {
  std::string body;
  for (const Record& r : records) {
    Put(&body, std::bit_cast<uint64_t>(r.value), 8);
    body.push_back(r.type);
    body.push_back(static_cast<char>(r.name.size()));
    body += r.name;
  }
  std::string msg;
  Put(&msg, 16 + body.size(), 2);
  Put(&msg, records.size(), 2);
  Put(&msg, host, 8);
  Put(&msg, t, 4);
  return msg + body;
}

void SendTo(const std::string& addr, const std::string& data) {
  const size_t colon = addr.rfind(':');
  uint32_t port = 0;
  ASSERT_TRUE(absl::SimpleAtoi(addr.substr(colon + 1), &port));
  platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      sendto(fd.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin),
      static_cast<ssize_t>(data.size()));
}

std::optional<telemetry::ObservationBatch> Next(ingest::BatchQueue& q) {
  std::optional<telemetry::ObservationBatch> b;
  if (chan::Select().Receive(q, &b).For(std::chrono::seconds(5)).Wait() == chan::kTimedOut) {
    return std::nullopt;
  }
  return b;
}

TEST(DataPathTest, BadObservationsAreRefusedAndTheRestReachesAPackedUnit) {
  testing::CaptureLogger listener_log;
  testing::CaptureLogger accum_log;
  ingest::BatchQueue batches(16);
  auto text = ingest::NewServer("udp", "127.0.0.1:0");
  auto binary = ingest::NewServer("udp", "127.0.0.1:0");
  ASSERT_TRUE(text.ok() && binary.ok());
  std::thread text_loop([&] { (*text)->ReceiveMessages(batches, &listener_log).IgnoreError(); });
  std::thread binary_loop(
      [&] { (*binary)->ReceiveGobMessages(batches, &listener_log).IgnoreError(); });

  const uint32_t now = ts::Now().seconds();
  SendTo((*text)->Addr(), "a.good 5 g\na.inf inf g\na.rate 3 c @0\n");
  SendTo((*binary)->Addr(),
         Sample(7, now,
                {{std::numeric_limits<double>::infinity(), 'g', "b.inf"}, {2, 'g', "b.good"}}));
  SendTo((*binary)->Addr(), Sample(7, now + 3600, {{1, 'g', "b.future"}}));

  // Four observations decode (the text datagram's good line, the three binary records):
  // the two binary datagrams may come in one batch or in two.
  std::vector<telemetry::ObservationBatch> got;
  size_t observations = 0;
  while (observations < 4) {
    std::optional<telemetry::ObservationBatch> b = Next(batches);
    ASSERT_TRUE(b.has_value()) << "only " << observations << " observations arrived";
    observations += b->size();
    got.push_back(*std::move(b));
  }
  EXPECT_EQ(observations, 4u);
  ASSERT_TRUE((*text)->Close().ok());
  ASSERT_TRUE((*binary)->Close().ok());
  text_loop.join();
  binary_loop.join();

  // The text listener refused two lines of the datagram with their reasons and kept the third.
  EXPECT_THAT(listener_log.Lines(),
              UnorderedElementsAre("unable to decode line: field isn't a legal metric value: inf",
                                   "unable to decode line: field isn't a legal sampling rate: 0"));

  accum::Aggregator aggr;
  aggr.SetLogger(&accum_log);
  FakeClock clock(absl::FromUnixSeconds(now));
  aggr.SetClock(clock);
  const ts::Ts minute = ts::Ts(now).Floor(60);
  ASSERT_TRUE(aggr.Snapshot(minute).empty());  // the first flush, at a whole minute
  for (const auto& b : got) aggr.Add(b, kOwnHost);
  EXPECT_EQ(accum_log.Count(absl::StrCat("metric b.future is in the future (ts=", now + 3600)), 1);

  std::vector<telemetry::ObservationMatrix> matrices = aggr.Snapshot(minute.Add(65));
  ASSERT_EQ(matrices.size(), 1u);
  std::vector<series::Payload> payloads = series::buildSeries(matrices[0], 0);
  ASSERT_EQ(payloads.size(), 1u);
  workunit::PendingUnit unit = workunit::NewPendingUnit(payloads[0]);
  ASSERT_TRUE(unit.Pack([](const std::vector<series::HostMetrics>& raw) {
                    return series::CompressSeries(raw, series::kDefaultCompression);
                  })
                  .ok());
  absl::StatusOr<std::vector<series::HostMetrics>> back =
      series::UncompressSeries(unit.GetPacked());
  ASSERT_TRUE(back.ok()) << back.status();

  // What arrived: the good gauge of each listener, under its host, and nothing else.
  std::vector<std::string> seen;
  for (const series::HostMetrics& h : *back) {
    for (const series::MetricSeries& s : h.metrics) {
      for (const series::MetricPoint& p : s.points) {
        seen.push_back(absl::StrCat(h.host, " ", s.name, " ", p.y));
      }
    }
  }
  EXPECT_THAT(seen, UnorderedElementsAre("1 a.good 5", "7 b.good 2"));
}

}  // namespace
}  // namespace rz
