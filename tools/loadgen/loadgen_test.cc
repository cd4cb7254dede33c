/*
 * Tests the option parser, the pacer's arithmetic and whole runs against a real ingest server in
 * the same process. The run tests share SendAndCount, which receives on a second thread while Run
 * sends on the test's own thread, and only afterwards drains the queue and compares counts and
 * distinct keys. The payload sizes and counts are chosen so that some runs end on a full payload
 * and others on a cut one.
 */
#include "tools/loadgen/loadgen.h"

#include <functional>
#include <set>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ingest/server.h"

namespace rz::loadgen {
namespace {

using ::testing::HasSubstr;

// Each case must fail with a message containing the given text. The auto case leaves the protocol
// at text: the leading slash turns the network into unix, which is then refused.
TEST(LoadgenArgsTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "one of --duration and --count is required"},
      {{"--count=0"}, "invalid value \"0\" for --count"},
      {{"--count=5", "--protocol=json"}, "want text or binary"},
      {{"--count=5", "--rate=-1"}, "invalid value \"-1\" for --rate"},
      {{"--count=5", "--types=gx"}, "want letters from c, d, g, t"},
      {{"--count=5", "--protocol=binary", "--types=t"}, "no timer type t"},
      {{"--count=5", "--addr=/tmp/x.sock", "--network=auto"}, "binary protocol only"},
      {{"--count=5", "--bogus=1"}, "unknown option --bogus"},
      {{"count=5"}, "unexpected argument \"count=5\""},
      {{"--duration=soon"}, "invalid value \"soon\" for --duration"},
      {{"--count=5", "--batch=0"}, "invalid value \"0\" for --batch"},
      {{"--count=5", "--protocol=binary", "--network=unix", "--addr=/x.sock", "--batch=8"},
       "--batch is for datagrams"},
  };
  for (const Case& c : cases) {
    auto o = ParseArgs(c.args);
    ASSERT_FALSE(o.ok()) << c.error;
    EXPECT_THAT(o.status().message(), HasSubstr(c.error));
  }
  // No address is given, so the binary default must be filled in, although the protocol is known
  // only from the arguments.
  auto o = ParseArgs({"--protocol=binary", "--duration=1m30s", "--rate=1000"});
  ASSERT_TRUE(o.ok()) << o.status();
  EXPECT_EQ(o->address, "127.0.0.1:8034");
  EXPECT_EQ(o->duration, absl::Seconds(90));
  EXPECT_EQ(o->rate, 1000);
  EXPECT_EQ(
      ParseArgs({"--addr=/x.sock", "--protocol=binary", "--count=1", "--network=auto"})->network,
      "unix");
}

// Fixed times are passed in, so nothing sleeps. In the last case 10^12 observations at 10^6 per
// second are due after 10^6 seconds.
TEST(PacerTest, WaitsUntilWhatWasSentIsDue) {
  const absl::Time t0 = absl::FromUnixSeconds(1700000000);
  struct Case {
    double rate;
    uint64_t sent;
    absl::Duration at;  // since t0
    absl::Duration wait;
  } cases[] = {
      {0, 1000000, absl::ZeroDuration(), absl::ZeroDuration()},  // unpaced
      {1000, 0, absl::ZeroDuration(), absl::ZeroDuration()},     // the first send goes at once
      {1000, 100, absl::ZeroDuration(), absl::Milliseconds(100)},
      {1000, 100, absl::Milliseconds(40), absl::Milliseconds(60)},
      {1000, 100, absl::Milliseconds(100), absl::ZeroDuration()},  // exactly due
      {1000, 100, absl::Seconds(5), absl::ZeroDuration()},         // behind: no wait
      {6e6, 6000000, absl::Milliseconds(500), absl::Milliseconds(500)},
      {1e6, 1000000000000, absl::ZeroDuration(), absl::Seconds(1000000)},  // no overflow
  };
  for (const Case& c : cases) {
    absl::Duration got = Pacer(c.rate, t0).Wait(c.sent, t0 + c.at);
    // Wait computes in floating-point seconds, so the result is compared within a microsecond, not
    // exactly.
    EXPECT_LT(absl::AbsDuration(got - c.wait), absl::Microseconds(1))
        << "rate " << c.rate << " sent " << c.sent << " at " << c.at << ": " << got;
  }
}

// Sends an exact count to a real listener and checks what arrives. `tweak` changes the
// options before the run.
void SendAndCount(const std::string& network, const std::string& protocol,
                  const std::string& listen_addr, int per, int metrics, int hosts, uint64_t count,
                  const std::function<void(Options&)>& tweak = nullptr) {
  auto server = ingest::NewServer(network == "unix" ? "unix" : "udp", listen_addr);
  ASSERT_TRUE(server.ok()) << server.status();
  // Datagrams that find the receive buffer full are dropped, and an unpaced run sends in a burst;
  // the large buffer lets the exact count arrive.
  ASSERT_TRUE((*server)->SetReadBufferSize(8 << 20).ok());
  ingest::BatchQueue q(4096);
  NopLogger log;
  // Receiving must already run while Run sends, so it gets its own thread.
  std::thread loop([&] {
    if (protocol == "text") {
      (*server)->ReceiveMessages(q, &log).IgnoreError();
    } else {
      (*server)->ReceiveGobMessages(q, &log).IgnoreError();
    }
  });
  Options o;
  o.protocol = protocol;
  o.network = network;
  // The server is asked for its address because port 0 lets the system pick a free one.
  o.address = (*server)->Addr();
  o.per_datagram = per;
  o.metrics = metrics;
  o.hosts = hosts;
  o.types = protocol == "text" ? "cdgt" : "cdg";
  o.count = count;
  // Applied last, so it can override any of the options set above.
  if (tweak) tweak(o);
  auto r = loadgen::Run(o);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->observations, count);
  EXPECT_THAT(Summary(o, *r), HasSubstr(absl::StrCat("sent ", count, " observations")));

  uint64_t got = 0;
  std::set<std::pair<uint64_t, std::string>> keys;
  while (got < count) {
    std::optional<telemetry::ObservationBatch> b;
    // Lost datagrams would never arrive, so two seconds of silence end the loop and the count
    // check below fails instead of hanging.
    if (chan::Select().Receive(q, &b).For(std::chrono::seconds(2)).Wait() == chan::kTimedOut) {
      break;
    }
    for (const auto& ob : *b) keys.insert({ob.host, std::string(ob.name)});
    got += b->size();
  }
  EXPECT_EQ(got, count);
  // A run that covers the full cycle yields each host and metric pair: 1003 observations over 20
  // metrics and 3 hosts leave 60 keys.
  EXPECT_EQ(keys.size(), std::min<uint64_t>(count, uint64_t(metrics) * hosts));
  if (o.rate > 0) {
    // The last send waits until everything before it is due; at most one batch of
    // datagrams goes ahead of the schedule.
    const uint64_t ahead = uint64_t(std::max(1, o.batch)) * per;
    // With 1003 observations, 4 datagrams of 10 per call and 10000 per second, the run must last
    // at least 963 / 10000 s, or 96.3 ms. The inner min keeps the unsigned subtraction from
    // wrapping when one batch covers the whole count.
    EXPECT_GE(r->elapsed, absl::Seconds((count - std::min(count, ahead)) / o.rate));
  }
  // Closing comes before the join, which waits for the receive call to return.
  ASSERT_TRUE((*server)->Close().ok());
  loop.join();
}

// Each host gives payloads of 7, 7 and 6 lines, so a cycle is 60. After 16 cycles and 40 more
// lines, 3 are due and the next payload of 7 is cut.
TEST(LoadgenRunTest, TextOverUdp) { SendAndCount("udp", "text", "127.0.0.1:0", 7, 20, 3, 1003); }

TEST(LoadgenRunTest, TextOverUdpInPacedBatches) {
  // 1003 lines of 10 per datagram, 4 datagrams per call: the last call carries a cut payload.
  SendAndCount("udp", "text", "127.0.0.1:0", 10, 20, 3, 1003, [](Options& o) {
    o.batch = 4;
    o.rate = 10000;
  });
}

// Fifteen full messages make 750, so the last one is cut to 27 records and needs its own
// timestamp.
TEST(LoadgenRunTest, BinaryOverUdp) {
  SendAndCount("udp", "binary", "127.0.0.1:0", 50, 100, 2, 777);
}

// Exactly 20 messages of 50, with no cut payload. The process id keeps the socket paths of
// parallel test runs apart.
TEST(LoadgenRunTest, BinaryOverStream) {
  SendAndCount("unix", "binary",
               testing::TempDir() + "/loadgen_" + std::to_string(getpid()) + ".sock", 50, 100, 2,
               1000);
}

// A count of 1 does not help, since the full payloads are built first: 1000 lines of at least 24
// bytes exceed the limit. The refusal comes before connecting, so nothing has to listen at the
// address.
TEST(LoadgenRunTest, RefusesOversizedDatagrams) {
  Options o;
  o.per_datagram = 1000;
  o.metrics = 1000;
  o.count = 1;
  o.address = "127.0.0.1:9";
  auto r = loadgen::Run(o);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().message(), HasSubstr("more than the listener's 4064"));
}

}  // namespace
}  // namespace rz::loadgen
