/*
 * Checks dialling against loopback sockets, and the time-out wrapper over scripted inner
 * connections that always time out or count deadline calls. Log tests create a LogLines first,
 * act, and then look at the captured lines. The open count is process-wide, so the dial tests
 * compare it with a value taken beforehand. The uptime source is process-wide too, and is swapped
 * for a settable one and put back.
 */
#include "net/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/testing/stand_in.h"
#include "core/testing/free_port.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/net_log.h"
#include "net/testing/log_lines.h"

namespace rz::net {
namespace {

using ::rz::api::testing::RawServer;
using ::rz::net::testing::LogLines;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A server that accepts and then never says anything.
std::unique_ptr<RawServer> StallingServer() {
  auto s = RawServer::Start([](int, const chan::Signal& stop) { stop.Wait(); });
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

TEST(Dial, RefusedAndBadAddressesAreLoggedAndReturned) {
  LogLines log;
  // Nothing listens there.
  std::string addr = "127.0.0.1:" + std::to_string(rz::testing::FreePort());

  auto c = Dial(nullptr, "tcp", addr, absl::Seconds(1), absl::ZeroDuration());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "dial tcp " + addr + ": connect: Connection refused");
  // Comparing whole lists also proves that the failure is logged just once. The leading false
  // stands for the null context.
  EXPECT_EQ(log.Matching("failed:"),
            std::vector<std::string>{"Dial(false, tcp, " + addr + ", 1s, 0s) failed: dial tcp " +
                                     addr + ": connect: Connection refused"});
  // Both inputs fail before any name lookup: the first has no port to split off, the second is
  // turned away by its network name.
  EXPECT_EQ(
      Dial(nullptr, "tcp", "no-port", absl::Seconds(1), absl::ZeroDuration()).status().message(),
      "dial tcp no-port: address no-port: missing port in address");
  EXPECT_THAT(
      std::string(
          Dial(nullptr, "udp", "a:1", absl::Seconds(1), absl::ZeroDuration()).status().message()),
      HasSubstr("unknown network udp"));
}

TEST(Dial, ConnectTimeOutReadsIOTimeout) {
  // A listener whose backlog is full: further connection attempts get no answer.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lfd, 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // Keeps the connected clients alive so that they go on filling the queue that nobody accepts
  // from.
  std::vector<std::unique_ptr<Conn>> fill;
  absl::Status last;
  // Stops at the first failed dial. How many fit in the queue is up to the system, hence several
  // attempts; a dial that gets no answer waits its full 150 ms.
  for (int i = 0; i < 8 && last.ok(); ++i) {
    auto c = Dial(nullptr, "tcp", addr, absl::Milliseconds(150), absl::ZeroDuration());
    if (c.ok()) {
      fill.push_back(std::move(*c));
    } else {
      last = c.status();
    }
  }
  close(lfd);
  ASSERT_FALSE(last.ok()) << "the backlog never filled";
  EXPECT_TRUE(IsTimeout(last)) << last;
  EXPECT_EQ(last.message(), "dial tcp " + addr + ": i/o timeout");
}

TEST(Dial, UnwrappedWithoutReadWriteTimeOut) {
  LogLines log;
  auto server = StallingServer();
  auto c = Dial(nullptr, "tcp", server->Address(), absl::Seconds(1), absl::ZeroDuration());
  ASSERT_TRUE(c.ok());
  // A zero time-out is below the 1 ns limit, so Dial returns the plain connection and, as checked
  // below, logs no dial line.
  EXPECT_EQ(dynamic_cast<TimeoutConn*>(c->get()), nullptr);
  EXPECT_GE((*c)->ReleaseFd(), 0);
  EXPECT_TRUE(log.Matching("dial;").empty());
}

TEST(Dial, StalledReadTimesOutClosesAndLogsOnce) {
  LogLines log;
  auto server = StallingServer();
  uint32_t open_before = OpenConnCount();
  auto c = Dial(nullptr, "tcp", server->Address(), absl::Seconds(1), absl::Milliseconds(100));
  ASSERT_TRUE(c.ok());
  auto* tc = dynamic_cast<TimeoutConn*>(c->get());
  ASSERT_NE(tc, nullptr);
  EXPECT_EQ(OpenConnCount(), open_before + 1);
  EXPECT_THAT(tc->head(), StartsWith("{conn:"));
  EXPECT_THAT(tc->head(), HasSubstr("addr:" + server->Address() + " tout:100ms}"));
  EXPECT_EQ(
      log.Matching("dial;"),
      std::vector<std::string>{tc->head() + " dial; " + std::to_string(open_before + 1) + " open"});

  char buf[16];
  // Blocks on the silent server until the 100 ms deadline armed by this call. The wrapper closes
  // and logs before Read returns, so the checks below need no waiting.
  auto r = (*c)->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsTimeout(r.status())) << r.status();
  EXPECT_THAT(std::string(r.status().message()), HasSubstr("i/o timeout"));
  EXPECT_TRUE(tc->closed());
  EXPECT_EQ(OpenConnCount(), open_before);
  EXPECT_EQ(log.Matching("timeout, closing;"),
            std::vector<std::string>{tc->head() + " read timeout, closing; " +
                                     std::to_string(open_before) + " open"});
  // The connection is closed now: a later read fails without a second time-out line, and
  // Close logs nothing more.
  EXPECT_FALSE((*c)->Read(buf, sizeof buf).ok());
  // The time-out already set the closed flag, so this call only reaches the inner connection and
  // neither lowers the count again nor logs.
  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_EQ(log.Matching("timeout").size(), 1u);
  EXPECT_TRUE(log.Matching("close;").empty());
}

TEST(Dial, CloseLogsAndDestroyClosesUnclosedConnections) {
  LogLines log;
  auto server = StallingServer();
  uint32_t open_before = OpenConnCount();
  {
    auto c = Dial(nullptr, "tcp", server->Address(), absl::Seconds(1), absl::Seconds(30));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Write("hello").ok());
    EXPECT_TRUE((*c)->Close().ok());
    // The second Close finds the flag set and logs nothing. The destructor of `d` adds its own
    // line at the end of the block, which makes two.
    EXPECT_TRUE((*c)->Close().ok());
    auto d = Dial(nullptr, "tcp", server->Address(), absl::Seconds(1), absl::Seconds(30));
    ASSERT_TRUE(d.ok());
  }
  EXPECT_EQ(log.Matching("close;").size(), 2u);
  EXPECT_EQ(OpenConnCount(), open_before);
}

// An inner connection whose every read times out, to see the second time-out line.
class AlwaysTimingOut : public Conn {
 public:
  absl::StatusOr<size_t> Read(char*, size_t) override {
    return absl::DeadlineExceededError("read tcp a->b: i/o timeout");
  }
  absl::StatusOr<size_t> Write(absl::string_view) override {
    return absl::DeadlineExceededError("write tcp a->b: i/o timeout");
  }
  absl::Status Close() override {
    ++closes;
    return absl::OkStatus();
  }
  std::string RemoteAddr() const override { return "b"; }
  std::string LocalAddr() const override { return "a"; }
  absl::Status SetDeadline(absl::Time) override { return absl::OkStatus(); }
  absl::Status SetReadDeadline(absl::Time) override { return absl::OkStatus(); }
  absl::Status SetWriteDeadline(absl::Time) override { return absl::OkStatus(); }
  int closes = 0;
};

TEST(TimeoutConn, SecondTimeOutLogsOnlyTimeout) {
  LogLines log;
  auto inner = std::make_unique<AlwaysTimingOut>();
  AlwaysTimingOut* raw = inner.get();
  TimeoutConn c(std::move(inner), "{conn:1}", absl::Seconds(30));
  char b;
  EXPECT_FALSE(c.Read(&b, 1).ok());
  // The wrapper does not refuse calls after it has closed, so the write reaches the inner
  // connection, times out too, and finds the flag set: one more line but no second close.
  EXPECT_FALSE(c.Write("x").ok());
  EXPECT_EQ(log.Matching("{conn:1}"),
            (std::vector<std::string>{
                "{conn:1} read timeout, closing; " + std::to_string(OpenConnCount()) + " open",
                "{conn:1} write timeout"}));
  EXPECT_EQ(raw->closes, 1);
}

// Starts at 1 because a new TimeoutConn remembers 0; a first value of 0 would look already armed.
uint32_t fake_uptime = 1;
uint32_t FakeUptime() { return fake_uptime; }

// Deadlines are pushed forward at most once per uptime second.
TEST(TimeoutConn, ArmsTheDeadlineOncePerUptimeSecond) {
  class CountingConn : public AlwaysTimingOut {
   public:
    absl::StatusOr<size_t> Read(char*, size_t) override { return 1; }
    absl::Status SetReadDeadline(absl::Time) override {
      ++armed;
      return absl::OkStatus();
    }
    int armed = 0;
  };
  SetUptimeSource(&FakeUptime);
  auto inner = std::make_unique<CountingConn>();
  CountingConn* raw = inner.get();
  TimeoutConn c(std::move(inner), "{conn:2}", absl::Seconds(30));
  char b;
  // The first read sees 1 against the remembered 0 and arms; the other four see 1 against 1 and
  // leave the deadline alone.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.Read(&b, 1).ok());
  EXPECT_EQ(raw->armed, 1);
  fake_uptime = 2;
  ASSERT_TRUE(c.Read(&b, 1).ok());
  EXPECT_EQ(raw->armed, 2);
  // Null brings back the default source for the rest of the process.
  SetUptimeSource(nullptr);
}

TEST(ConnHead, Format) {
  // Built in local time because the label is formatted in local time.
  absl::Time t =
      absl::FromCivil(absl::CivilSecond(2025, 1, 31, 23, 59, 59), absl::LocalTimeZone()) +
      absl::Milliseconds(500);
  EXPECT_EQ(ConnHead(7, t, "api:443", absl::Seconds(30)),
            "{conn:7 (20250131235959.5) addr:api:443 tout:30s}");
  // Half a second more reaches midnight: the date rolls over to 1 February and a zero fraction
  // drops its point.
  EXPECT_EQ(ConnHead(8, t + absl::Milliseconds(500), "h:1", absl::Milliseconds(1500)),
            "{conn:8 (20250201000000) addr:h:1 tout:1.5s}");
  // 537 ms is cut to 53 hundredths, not rounded up to 54.
  EXPECT_EQ(ConnHead(9, t + absl::Milliseconds(37), "h:1", absl::Seconds(1)),
            "{conn:9 (20250131235959.53) addr:h:1 tout:1s}");
}

}  // namespace
}  // namespace rz::net
