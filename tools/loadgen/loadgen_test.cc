#include "tools/loadgen/loadgen.h"

#include <set>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ingest/server.h"

namespace rz::loadgen {
namespace {

using ::testing::HasSubstr;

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
  };
  for (const Case& c : cases) {
    auto o = ParseArgs(c.args);
    ASSERT_FALSE(o.ok()) << c.error;
    EXPECT_THAT(o.status().message(), HasSubstr(c.error));
  }
  auto o = ParseArgs({"--protocol=binary", "--duration=1m30s", "--rate=1000"});
  ASSERT_TRUE(o.ok()) << o.status();
  EXPECT_EQ(o->address, "127.0.0.1:8034");
  EXPECT_EQ(o->duration, absl::Seconds(90));
  EXPECT_EQ(o->rate, 1000);
  EXPECT_EQ(
      ParseArgs({"--addr=/x.sock", "--protocol=binary", "--count=1", "--network=auto"})->network,
      "unix");
}

// Sends an exact count to a real listener and checks what arrives.
void SendAndCount(const std::string& network, const std::string& protocol,
                  const std::string& listen_addr, int per, int metrics, int hosts, uint64_t count) {
  auto server = ingest::NewServer(network == "unix" ? "unix" : "udp", listen_addr);
  ASSERT_TRUE(server.ok()) << server.status();
  ASSERT_TRUE((*server)->SetReadBufferSize(8 << 20).ok());
  ingest::BatchQueue q(4096);
  NopLogger log;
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
  o.address = (*server)->Addr();
  o.per_datagram = per;
  o.metrics = metrics;
  o.hosts = hosts;
  o.types = protocol == "text" ? "cdgt" : "cdg";
  o.count = count;
  auto r = loadgen::Run(o);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->observations, count);
  EXPECT_THAT(Summary(o, *r), HasSubstr(absl::StrCat("sent ", count, " observations")));

  uint64_t got = 0;
  std::set<std::pair<uint64_t, std::string>> keys;
  while (got < count) {
    std::optional<telemetry::ObservationBatch> b;
    if (chan::Select().Receive(q, &b).For(std::chrono::seconds(2)).Wait() == chan::kTimedOut) {
      break;
    }
    for (const auto& ob : *b) keys.insert({ob.host, std::string(ob.name)});
    got += b->size();
  }
  EXPECT_EQ(got, count);
  EXPECT_EQ(keys.size(), std::min<uint64_t>(count, uint64_t(metrics) * hosts));
  ASSERT_TRUE((*server)->Close().ok());
  loop.join();
}

TEST(LoadgenRunTest, TextOverUdp) { SendAndCount("udp", "text", "127.0.0.1:0", 7, 20, 3, 1003); }

TEST(LoadgenRunTest, BinaryOverUdp) {
  SendAndCount("udp", "binary", "127.0.0.1:0", 50, 100, 2, 777);
}

TEST(LoadgenRunTest, BinaryOverStream) {
  SendAndCount("unix", "binary",
               testing::TempDir() + "/loadgen_" + std::to_string(getpid()) + ".sock", 50, 100, 2,
               1000);
}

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
