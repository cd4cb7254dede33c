#include "ingest/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "core/fake_clock.h"
#include "core/panic.h"
#include "core/testing/capture_logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ingest/protocol.h"
#include "log/log.h"
#include "log/testing/captured_log.h"

namespace rz::ingest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using ::rz::testing::CapturedLog;
using ::rz::testing::CaptureLogger;

std::optional<telemetry::ObservationBatch> Next(BatchQueue& q) {
  std::optional<telemetry::ObservationBatch> b;
  if (chan::Select().Receive(q, &b).For(std::chrono::seconds(2)).Wait() == chan::kTimedOut) {
    return std::nullopt;
  }
  return b;
}

bool NothingQueued(BatchQueue& q) { return q.size() == 0; }

// Polls an observable state for at most 10 s, so that a test acts only once another thread
// has reached the path it names.
template <typename Ready>
bool WaitUntil(Ready ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Whether thread `tid` of this process sleeps in the system call `nr`.
bool BlockedIn(pid_t tid, long nr) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long got = -1;
  return (f >> got) && got == nr;
}

// A UDP client socket connected to a listener.
class UdpClient {
 public:
  explicit UdpClient(const std::string& addr) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::vector<std::string> parts = absl::StrSplit(addr, ':');
    inet_pton(AF_INET, parts[0].c_str(), &sa.sin_addr);
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(parts[1])));
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~UdpClient() { close(fd_); }
  void Send(std::string_view data) {
    EXPECT_EQ(send(fd_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  }

 private:
  int fd_;
};

struct Running {
  std::unique_ptr<udpserver> server;
  BatchQueue queue{16};
  CaptureLogger log;
  std::thread loop;
  std::atomic<pid_t> loop_tid{0};
  std::unique_ptr<UdpClient> client;

  // Lines go to `log`, or to `to` when given. `clock`, when given, is set before the loop
  // starts, as is the hold limit (0: the loop waits on a full queue at once).
  explicit Running(bool binary, size_t capacity = 16, Logger* to = nullptr, Clock* clock = nullptr,
                   size_t hold_limit = kMaxHeldObservations)
      : queue(capacity) {
    auto s = UDPServer("udp4", "127.0.0.1:0");
    EXPECT_TRUE(s.ok()) << s.status();
    server = std::move(*s);
    if (clock != nullptr) server->SetClock(*clock);
    server->SetHoldLimit(hold_limit);
    Logger* l = to != nullptr ? to : &log;
    loop = std::thread([this, binary, l] {
      loop_tid = static_cast<pid_t>(syscall(SYS_gettid));
      absl::Status st =
          binary ? server->ReceiveGobMessages(queue, l) : server->ReceiveMessages(queue, l);
      EXPECT_TRUE(st.ok()) << st;
    });
    client = std::make_unique<UdpClient>(server->Addr());
  }
  ~Running() {
    EXPECT_TRUE(server->Close().ok());
    loop.join();
  }
};

TEST(UdpTextTest, ValidEmptyAndBadLineGiveOneBatchAndOneError) {
  Running r(false);
  ts::Ts before = ts::Now();
  // "c\r" is two characters long: a sampling rate, refused for the default type d.
  r.client->Send("42 a.b 12.5 g\n\nbad line here\n7 c.d 3 c\r\n");
  auto batch = Next(r.queue);
  ts::Ts after = ts::Now();
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 1u);
  telemetry::Observation o = (*batch)[0].ToObservation();
  EXPECT_EQ(o.host, 42u);
  EXPECT_EQ(o.name, "a.b");
  EXPECT_EQ(o.value, 12.5);
  EXPECT_EQ(o.type, 'g');
  EXPECT_GE(o.timestamp, before);
  EXPECT_LE(o.timestamp, after);
  EXPECT_THAT(r.log.WaitFor(2),
              ElementsAre("unable to decode line: field isn't a legal metric value: line",
                          "unable to decode line: sampling rate is illegal for Type=100"));
}

TEST(UdpTextTest, AllObservationsOfADatagramCarryTheArrivalSecond) {
  Running r(false);
  std::string datagram;
  for (int i = 0; i < 50; ++i)
    datagram += "m" + std::to_string(i) + " " + std::to_string(i) + " c\n";
  r.client->Send(datagram);
  auto batch = Next(r.queue);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 50u);
  EXPECT_NE((*batch)[0].timestamp, ts::Ts());
  for (const auto& o : *batch) EXPECT_EQ(o.timestamp, (*batch)[0].timestamp);
  EXPECT_EQ((*batch)[49].name, "m49");
  EXPECT_THAT(r.log.Lines(), IsEmpty());
}

TEST(UdpTextTest, OnlyEmptyLinesGiveAnEmptyBatch) {
  Running r(false);
  r.client->Send("\n\n\n");
  auto batch = Next(r.queue);
  ASSERT_TRUE(batch.has_value());
  EXPECT_TRUE(batch->empty());
  // A datagram of 0 bytes is ignored: the next batch is the next datagram's.
  r.client->Send("");
  r.client->Send("a 1");
  batch = Next(r.queue);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].name, "a");
}

// Datagrams waiting together are read by one call and handed over as one batch, in order.
TEST(UdpTextTest, QueuedDatagramsArriveInOrderInFewerBatches) {
  auto s = UDPServer("udp4", "127.0.0.1:0");
  ASSERT_TRUE(s.ok()) << s.status();
  BatchQueue q(64);
  CaptureLogger log;
  UdpClient client((*s)->Addr());
  // Waiting in the socket before the loop starts, so they are read several at a time.
  for (int i = 0; i < 40; ++i) {
    client.Send(i == 7 ? "" : "m" + std::to_string(i) + " 1\nn 2");
  }
  std::thread loop([&] { EXPECT_TRUE((*s)->ReceiveMessages(q, &log).ok()); });
  std::vector<std::string> names, want;
  for (int i = 0; i < 40; ++i) {
    if (i == 7) continue;  // a 0-byte datagram gives nothing
    want.push_back("m" + std::to_string(i));
    want.push_back("n");
  }
  int batches = 0;
  while (names.size() < want.size()) {
    auto b = Next(q);
    if (!b.has_value()) break;
    ++batches;
    for (const auto& o : *b) names.emplace_back(o.name);
  }
  EXPECT_EQ(names, want);
  EXPECT_LT(batches, 39);
  EXPECT_TRUE(NothingQueued(q));
  EXPECT_TRUE((*s)->Close().ok());
  loop.join();
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// Datagrams that come fast are gathered in the socket and read by one call: the consumer is
// woken once for many of them. A datagram on a quiet socket is read at once.
TEST(UdpTest, FastDatagramsAreGatheredIntoFewBatches) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    auto s = UDPServer("udp4", "127.0.0.1:0");
    ASSERT_TRUE(s.ok()) << s.status();
    // A long interval, so that what a loaded machine does to the timing cannot blur it.
    (*s)->SetGatherInterval(absl::Milliseconds(300), 0);
    BatchQueue q(64);
    CaptureLogger log;
    std::thread loop([&] {
      EXPECT_TRUE(
          (binary ? (*s)->ReceiveGobMessages(q, &log) : (*s)->ReceiveMessages(q, &log)).ok());
    });
    UdpClient client((*s)->Addr());
    auto datagram = [&](int i) {
      if (!binary) return "m" + std::to_string(i) + " " + std::to_string(i) + " g\n";
      std::string out;
      EXPECT_TRUE(EncodeObservationsBin(100 + i, 1700000000 + i,
                                        {{0, "m" + std::to_string(i), 1.0 * i, 'g'}}, &out)
                      .ok());
      return out;
    };
    client.Send(datagram(0));
    auto first = Next(q);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->size(), 1u);
    // 30 datagrams 2 ms apart: a loop that read each at once would hand on about 30 batches.
    for (int i = 1; i <= 30; ++i) {
      client.Send(datagram(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<telemetry::Observation> got;
    int batches = 0;
    while (got.size() < 30) {
      auto b = Next(q);
      if (!b.has_value()) break;
      ++batches;
      for (const auto& o : *b) got.push_back(o.ToObservation());
    }
    ASSERT_EQ(got.size(), 30u);
    for (int i = 1; i <= 30; ++i) {
      EXPECT_EQ(got[i - 1].name, "m" + std::to_string(i));
      EXPECT_EQ(got[i - 1].value, i);
      if (binary) {
        EXPECT_EQ(got[i - 1].host, 100u + i);
        EXPECT_EQ(got[i - 1].timestamp, ts::Ts(1700000000 + i));
      }
    }
    EXPECT_LE(batches, 6);
    EXPECT_TRUE((*s)->Close().ok());
    loop.join();
    EXPECT_THAT(log.Lines(), IsEmpty());
  }
}

// Binary datagrams read by one call are handed on as one batch; a bad one among them
// leaves nothing of itself.
TEST(UdpBinaryTest, QueuedMessagesArriveInOrderInOneBatchWithoutTheBadOne) {
  auto s = UDPServer("udp4", "127.0.0.1:0");
  ASSERT_TRUE(s.ok()) << s.status();
  BatchQueue q(64);
  CaptureLogger log;
  UdpClient client((*s)->Addr());
  std::vector<telemetry::Observation> want;
  for (int i = 0; i < 10; ++i) {
    std::string m;
    std::vector<telemetry::Observation> obs = {{0, "a" + std::to_string(i), 1.0 * i, 'c'},
                                               {0, "b" + std::to_string(i), 2.0 * i, 'd'}};
    ASSERT_TRUE(EncodeObservationsBin(7 + i, 1700000000 + i, obs, &m).ok());
    if (i == 4) m[16 + 8] = 't';  // the first record's type byte: the message is refused
    client.Send(m);
    if (i == 4) continue;
    for (auto o : obs) {
      o.host = 7 + i;
      o.timestamp = ts::Ts(1700000000 + i);
      want.push_back(o);
    }
  }
  // Waiting in the socket before the loop starts: one call reads them all.
  std::thread loop([&] { EXPECT_TRUE((*s)->ReceiveGobMessages(q, &log).ok()); });
  auto b = Next(q);
  ASSERT_TRUE(b.has_value());
  std::vector<telemetry::Observation> got;
  for (const auto& o : *b) got.push_back(o.ToObservation());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(NothingQueued(q));
  EXPECT_TRUE((*s)->Close().ok());
  loop.join();
  EXPECT_THAT(log.Lines(), ElementsAre("ReceiveGobMessages: invalid metric type received: t"));
}

TEST(UdpTextTest, OversizedDatagramKeepsOnlyWholeLines) {
  Running r(false);
  std::string datagram;
  while (datagram.size() < kTextBufferSize + 100) datagram += "abc.def 123456.5 g\n";
  r.client->Send(datagram);
  auto batch = Next(r.queue);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->size(), kTextBufferSize / 19);
  for (const auto& o : *batch) EXPECT_EQ(o.value, 123456.5);
  EXPECT_THAT(r.log.WaitFor(1),
              ElementsAre("error reading: datagram truncated to 4064 bytes; its last line is "
                          "dropped"));
}

TEST(UdpBinaryTest, BadMessageGivesNoBatchAndOneLogLine) {
  Running r(true);
  std::string good;
  ASSERT_TRUE(EncodeObservationsBin(5, 1700000000, {{0, "a.b", 2, 'c'}}, &good).ok());
  std::string bad = good;
  bad[1] = 99;  // wrong length field
  r.client->Send(bad);
  r.client->Send(good);
  auto batch = Next(r.queue);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 1u);  // the first batch is the good message's
  EXPECT_EQ((*batch)[0].ToObservation(),
            (telemetry::Observation{5, "a.b", 2, 'c', ts::Ts(1700000000), 0}));
  EXPECT_TRUE(NothingQueued(r.queue));
  EXPECT_THAT(r.log.WaitFor(1),
              ElementsAre("ReceiveGobMessages: header specifies payload size 99 but payload "
                          "is 29 bytes, corrupt data"));
}

TEST(UdpTest, CloseEndsTheLoopWithoutAReadError) {
  for (bool binary : {false, true}) {
    Running* r = new Running(binary);
    // Close while the loop sleeps in its receive call.
    ASSERT_TRUE(
        WaitUntil([&] { return r->loop_tid != 0 && BlockedIn(r->loop_tid, SYS_recvmmsg); }));
    delete r;  // Close + join
  }
  // Each Running checks that its loop returned OK; nothing was logged.
  Running r(false);
  EXPECT_TRUE(r.server->Close().ok());
  r.loop.join();
  r.loop = std::thread([] {});
  EXPECT_THAT(r.log.Lines(), IsEmpty());
  EXPECT_TRUE(r.server->Close().ok());  // twice is harmless
}

// A failure that unwinds a receive loop (here a send on a queue closed under it) leaves the
// loop all the same: Close returns instead of waiting for it for ever.
TEST(UdpTest, ALoopEndedByAFailureDoesNotHoldClose) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    auto s = UDPServer("udp4", "127.0.0.1:0");
    ASSERT_TRUE(s.ok()) << s.status();
    std::shared_ptr<udpserver> server = std::move(*s);
    BatchQueue queue(4);
    queue.Close();
    CaptureLogger log;
    std::atomic<bool> unwound{false};
    std::thread loop([&] {
      try {
        (void)(binary ? server->ReceiveGobMessages(queue, &log)
                      : server->ReceiveMessages(queue, &log));
      } catch (...) {
        unwound = true;
      }
    });
    UdpClient client(server->Addr());
    std::string sample;
    ASSERT_TRUE(EncodeObservationsBin(0, 1700000000, {{0, "a.b", 1, 'g'}}, &sample).ok());
    client.Send(binary ? sample : "42 a.b 12.5 g\n");
    loop.join();
    ASSERT_TRUE(unwound);
    // Close on a thread of its own, so that a Close that hangs fails the test instead.
    auto closed = std::make_shared<std::promise<bool>>();
    std::future<bool> done = closed->get_future();
    std::thread([server, closed] { closed->set_value(server->Close().ok()); }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "Close still waits for the loop that failed";
    EXPECT_TRUE(done.get());
  }
}

// A loop blocked on a full queue (past its hold limit, here 0) holds Close until the
// consumer takes one batch; then Close returns and nothing more is queued, though more
// datagrams were waiting.
TEST(UdpTest, CloseWaitsForALoopBlockedOnAFullQueueAndOneBatchReleasesIt) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    Running r(binary, /*capacity=*/1, nullptr, nullptr, /*hold_limit=*/0);
    auto send = [&](int i) {
      if (binary) {
        std::string msg;
        ASSERT_TRUE(
            EncodeObservationsBin(1, 1700000000, {{0, "m" + std::to_string(i), 1, 'g'}}, &msg)
                .ok());
        r.client->Send(msg);
      } else {
        r.client->Send("m" + std::to_string(i) + " 1 g");
      }
    };
    // One at a time, so that each is read by a call of its own (datagrams that wait
    // together become one batch).
    send(0);
    ASSERT_TRUE(WaitUntil([&] { return r.queue.size() == 1; }));
    send(1);
    // The first batch fills the queue, the loop waits to put the second.
    ASSERT_TRUE(WaitUntil([&] { return r.queue.size() == 1 && r.queue.waiting_senders() == 1; }));
    send(2);
    chan::Signal closed;
    std::thread closer([&] {
      EXPECT_TRUE(r.server->Close().ok());
      closed.Fire();
    });
    ASSERT_TRUE(WaitUntil([&] { return r.server->Closing(); }));
    EXPECT_FALSE(closed.Fired());  // held by the loop waiting on the queue
    telemetry::ObservationBatch first;
    ASSERT_EQ(r.queue.TryReceive(&first), chan::RecvStatus::kOk);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].name, "m0");
    ASSERT_TRUE(closed.WaitFor(std::chrono::seconds(10))) << "Close still waits";
    closer.join();
    // The second batch went in as the loop was released; the third never did.
    EXPECT_EQ(r.queue.size(), 1u);
    EXPECT_EQ(r.queue.waiting_senders(), 0u);
  }
}

// The bytes waiting in the receive queue of the UDP socket bound to 127.0.0.1:`port`, from
// /proc/net/udp; -1 when the socket is not listed.
long ReceiveQueueBytes(int port) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  const std::string want = absl::StrFormat("0100007F:%04X", port);
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    in >> slot >> local >> remote >> state >> queues;
    if (local == want) return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

// The port of a listener's address ("127.0.0.1:40123").
int PortOf(const std::string& addr) {
  int port = 0;
  EXPECT_TRUE(absl::SimpleAtoi(addr.substr(addr.rfind(':') + 1), &port)) << addr;
  return port;
}

// While the queue is full the loop reads on into the batch it holds, up to its hold limit,
// rather than leave the datagrams to the socket's buffer (which a consumer busy for a few
// seconds would overflow); what it holds goes on, in order, as soon as there is room, even
// when nothing more arrives. Past the limit it waits, and datagrams stay in the socket.
TEST(UdpTest, AFullQueueIsReadOnIntoAHeldBatchUpToTheHoldLimit) {
  struct Case {
    const char* name;
    bool binary;
    size_t hold_limit;
    bool reads_on;
  };
  const Case cases[] = {{"text", false, kMaxHeldObservations, true},
                        {"binary", true, kMaxHeldObservations, true},
                        {"text past a limit of 30", false, 30, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r(c.binary, /*capacity=*/1, nullptr, nullptr, c.hold_limit);
    const int port = PortOf(r.server->Addr());
    auto send = [&](int i) {
      const std::string name = "m" + std::to_string(i);
      if (!c.binary) {
        r.client->Send(name + " " + std::to_string(i) + " g");
        return;
      }
      std::string msg;
      ASSERT_TRUE(EncodeObservationsBin(1, 1700000000, {{0, name, 1.0 * i, 'g'}}, &msg).ok());
      r.client->Send(msg);
    };
    send(0);
    ASSERT_TRUE(WaitUntil([&] { return r.queue.size() == 1; }));  // the queue is full
    constexpr int kMore = 200;
    for (int i = 1; i <= kMore; ++i) send(i);
    if (c.reads_on) {
      // Every datagram leaves the socket though the queue stays full.
      ASSERT_TRUE(WaitUntil([&] { return ReceiveQueueBytes(port) == 0; }))
          << ReceiveQueueBytes(port) << " bytes still in the socket";
      EXPECT_EQ(r.queue.size(), 1u);
      EXPECT_EQ(r.queue.waiting_senders(), 0u);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return r.queue.waiting_senders() == 1; }));
      EXPECT_GT(ReceiveQueueBytes(port), 0);  // left in the socket while the loop waits
    }
    // Taken in order, all of them, with nothing more sent.
    std::vector<std::string> names;
    while (names.size() < kMore + 1) {
      auto b = Next(r.queue);
      if (!b.has_value()) break;
      for (const auto& o : *b) names.push_back(std::string(o.name));
    }
    ASSERT_EQ(names.size(), kMore + 1u);
    for (int i = 0; i <= kMore; ++i) EXPECT_EQ(names[i], "m" + std::to_string(i));
    EXPECT_THAT(r.log.Lines(), IsEmpty());
  }
}

// A loop closed while it holds a batch and the queue is full still puts the batch on the
// queue: Close waits until the consumer makes room.
TEST(UdpTest, ABatchHeldAtCloseStillGoesOnTheQueue) {
  Running r(false, /*capacity=*/1);
  const int port = PortOf(r.server->Addr());
  r.client->Send("m0 1 g");
  ASSERT_TRUE(WaitUntil([&] { return r.queue.size() == 1; }));
  r.client->Send("m1 1 g");
  ASSERT_TRUE(WaitUntil([&] { return ReceiveQueueBytes(port) == 0; }));  // m1 is held
  chan::Signal closed;
  std::thread closer([&] {
    EXPECT_TRUE(r.server->Close().ok());
    closed.Fire();
  });
  ASSERT_TRUE(WaitUntil([&] { return r.server->Closing(); }));
  telemetry::ObservationBatch first;
  ASSERT_EQ(r.queue.TryReceive(&first), chan::RecvStatus::kOk);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "m0");
  ASSERT_TRUE(closed.WaitFor(std::chrono::seconds(10))) << "Close still waits";
  closer.join();
  telemetry::ObservationBatch held;
  ASSERT_EQ(r.queue.TryReceive(&held), chan::RecvStatus::kOk);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].name, "m1");
}

// A listener whose consumer stops taking batches stops reading its socket (at once with a
// hold limit of 0); a flood then overflows the receive buffer. The kernel's count of the
// drops reaches the listener with the next datagram it reads, and is warned about at most
// once a minute of its clock.
TEST(UdpTest, DropsOfAStalledListenerAreCountedAndWarnedAtMostOncePerMinute) {
  Running r(false, /*capacity=*/1, nullptr, nullptr, /*hold_limit=*/0);
  FakeClock clock(absl::FromUnixSeconds(1700000000));
  // Set before the loop reads anything: the loop reads the clock only for datagrams.
  r.server->SetClock(clock);
  ASSERT_TRUE(r.server->SetReadBufferSize(4096).ok());
  const std::string line = "flood.metric 1 g\n" + std::string(200, '\n');

  // Stalls the loop: one batch fills the queue, the loop waits to put the next one.
  auto stall = [&] {
    r.client->Send("stall.a 1");
    ASSERT_TRUE(WaitUntil([&] { return r.queue.size() == 1; }));
    r.client->Send("stall.b 1");
    ASSERT_TRUE(WaitUntil([&] { return r.queue.waiting_senders() == 1; }));
  };
  // Floods the stalled loop, then lets it read again and sends single datagrams until the
  // drop count has moved past `before`.
  auto flood_until_counted = [&](uint64_t before) {
    for (int i = 0; i < 2000; ++i) r.client->Send(line);
    ASSERT_TRUE(WaitUntil([&] {
      telemetry::ObservationBatch b;
      while (r.queue.TryReceive(&b) == chan::RecvStatus::kOk) {
      }
      if (r.server->DroppedDatagrams() > before) return true;
      r.client->Send("probe 1");  // carries the socket's drop counter to the loop
      return false;
    }));
  };
  auto warnings = [&] {
    std::vector<std::string> w;
    for (const std::string& l : r.log.Lines()) {
      if (l.find("the kernel dropped") != std::string::npos) w.push_back(l);
    }
    return w;
  };

  const uint64_t total_before = DroppedDatagrams();
  stall();
  flood_until_counted(0);
  const uint64_t first = r.server->DroppedDatagrams();
  EXPECT_GT(first, 0u);
  EXPECT_GE(DroppedDatagrams() - total_before, first);  // the process-wide sum follows
  // The count is taken before the line is written.
  ASSERT_TRUE(WaitUntil([&] { return !warnings().empty(); }));
  std::vector<std::string> w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_THAT(w[0], StartsWith("udp4 " + r.server->Addr() + ": the kernel dropped " +
                               std::to_string(first) + " datagrams"));

  // Within the minute: counted, not warned.
  stall();
  flood_until_counted(first);
  const uint64_t second = r.server->DroppedDatagrams();
  EXPECT_GT(second, first);
  EXPECT_EQ(warnings().size(), 1u);

  // A minute later the next datagram brings the warning for what was not reported yet.
  clock.Advance(absl::Minutes(1));
  r.client->Send("probe 1");
  ASSERT_TRUE(WaitUntil([&] {
    telemetry::ObservationBatch b;
    while (r.queue.TryReceive(&b) == chan::RecvStatus::kOk) {
    }
    return warnings().size() == 2;
  }));
  const uint64_t third = r.server->DroppedDatagrams();
  EXPECT_THAT(warnings()[1],
              HasSubstr(absl::StrFormat("dropped %d datagrams (receive buffer full) since the "
                                        "last report, %d in all",
                                        third - first, third)));
}

int RmemMax() {
  std::ifstream f("/proc/sys/net/core/rmem_max");
  int v = -1;
  f >> v;
  return v;
}

// Whether the calling thread may force buffer sizes (CAP_NET_ADMIN in its effective set).
bool HasNetAdmin() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2] = {};
  if (syscall(SYS_capget, &h, d) != 0) return false;
  return (d[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

// Drops CAP_NET_ADMIN from the calling thread's effective set (capabilities are per thread
// on Linux, so the rest of the test program keeps it).
bool DropNetAdmin() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2] = {};
  if (syscall(SYS_capget, &h, d) != 0) return false;
  d[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  return syscall(SYS_capset, &h, d) == 0;
}

// The kernel books twice the size asked for (its overhead); without CAP_NET_ADMIN the
// request is first capped at net.core.rmem_max, with it the size is forced past that cap.
TEST(UdpTest, SetReadBufferSizeGrantsTwiceTheRequestOrTheCap) {
  const int rmem_max = RmemMax();
  ASSERT_GT(rmem_max, 0) << "net.core.rmem_max is not readable";
  const int want = std::max(33554432, rmem_max + 4096);  // above the cap either way

  auto granted = [want] {
    auto s = UDPServer("udp", "127.0.0.1:0");
    EXPECT_TRUE(s.ok()) << s.status();
    if (!s.ok()) return -1;
    EXPECT_TRUE((*s)->SetReadBufferSize(want).ok());
    return (*s)->EffectiveReadBufferSize();
  };
  // Without the capability (dropped here if the test runs with it): the fallback.
  int capped = -1;
  std::thread([&] {
    ASSERT_TRUE(DropNetAdmin());
    ASSERT_FALSE(HasNetAdmin());
    capped = granted();
  }).join();
  EXPECT_EQ(capped, 2 * std::min(want, rmem_max));
  // Small requests are not capped: 2 x 64 KiB.
  std::thread([&] {
    ASSERT_TRUE(DropNetAdmin());
    auto s = UDPServer("udp", "127.0.0.1:0");
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->SetReadBufferSize(65536).ok());
    EXPECT_EQ((*s)->EffectiveReadBufferSize(), 131072);
  }).join();

  if (HasNetAdmin()) {
    EXPECT_EQ(granted(), 2 * want);  // forced past the cap
  } else {
    EXPECT_EQ(granted(), 2 * std::min(want, rmem_max));
  }
}

TEST(NewServerTest, SelectsTheListener) {
  std::string dir = ::testing::TempDir();
  std::string path = dir + "/ns_" + std::to_string(getpid()) + ".sock";
  auto u = NewServer("auto", path);
  ASSERT_TRUE(u.ok()) << u.status();
  EXPECT_NE(dynamic_cast<unixserver*>(u->get()), nullptr);
  EXPECT_EQ((*u)->Addr(), path);
  u->reset();
  EXPECT_FALSE(std::filesystem::exists(path));

  for (const char* net : {"auto", "udp", "udp4"}) {
    auto d = NewServer(net, "127.0.0.1:0");
    ASSERT_TRUE(d.ok()) << net << ": " << d.status();
    EXPECT_NE(dynamic_cast<udpserver*>(d->get()), nullptr) << net;
  }
  auto v6 = NewServer("udp6", "[::1]:0");
  if (v6.ok()) {  // where the host has IPv6
    EXPECT_THAT((*v6)->Addr(), StartsWith("[::1]:"));
  }
  EXPECT_FALSE(NewServer("udp4", "[::1]:0").ok());
  EXPECT_FALSE(NewServer("udp", "127.0.0.1").ok());

  // An empty host listens on every address; an IPv4 client reaches it on loopback.
  auto any = UDPServer("udp", ":0");
  ASSERT_TRUE(any.ok()) << any.status();
  std::string port = (*any)->Addr().substr((*any)->Addr().rfind(':') + 1);
  BatchQueue q(2);
  std::thread loop([&] { EXPECT_TRUE((*any)->ReceiveMessages(q, nullptr).ok()); });
  UdpClient(std::string("127.0.0.1:") + port).Send("x 1");
  auto b = Next(q);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), 1u);
  EXPECT_TRUE((*any)->Close().ok());
  loop.join();

  // Binding a port in use fails with the bind error.
  auto first = NewServer("udp", "127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  auto second = NewServer("udp", (*first)->Addr());
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.status().message(), HasSubstr("bind: Address already in use"));

  try {
    (void)NewServer("tcp", "127.0.0.1:0");
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.message(), "unsupported network type: tcp");
  }
}

// ---- local stream socket -----------------------------------------------------------------

int Dial(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  memcpy(sun.sun_path, path.data(), path.size());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0) << strerror(errno);
  return fd;
}

void WriteAll(int fd, std::string_view data) {
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

struct RunningUnix {
  std::string path;
  std::unique_ptr<unixserver> server;
  BatchQueue queue{16};
  CaptureLogger log;
  std::thread loop;

  // `setup` runs before the accept loop starts; lines go to `log`, or to `to` when given.
  explicit RunningUnix(size_t capacity = 16, std::function<void(unixserver&)> setup = nullptr,
                       Logger* to = nullptr)
      : queue(capacity) {
    path = ::testing::TempDir() + "/ingest_" + std::to_string(getpid()) + "_" +
           std::to_string(counter++) + ".sock";
    auto s = UnixServer(path);
    EXPECT_TRUE(s.ok()) << s.status();
    server = std::move(*s);
    if (setup) setup(*server);
    Logger* l = to != nullptr ? to : &log;
    loop = std::thread([this, l] { EXPECT_TRUE(server->ReceiveGobMessages(queue, l).ok()); });
  }
  ~RunningUnix() {
    EXPECT_TRUE(server->Close().ok());
    loop.join();
  }
  static inline int counter = 0;
};

std::string Msg(uint64_t host, std::string name, double v) {
  std::string out;
  EXPECT_TRUE(EncodeObservationsBin(host, 1700000000, {{0, name, v, 'g'}}, &out).ok());
  return out;
}

TEST(UnixServerTest, ReadsMessagesAndDropsBadOnes) {
  RunningUnix r;
  ASSERT_TRUE(r.server->SetReadBufferSize(1 << 20).ok());
  int c = Dial(r.path);
  std::string bad = Msg(1, "x", 0);
  bad[16 + 8] = 't';  // the first record's type byte
  // Two messages in one write come out of one read as one batch, each observation with the
  // host of its own message.
  WriteAll(c, Msg(1, "a", 1) + Msg(2, "bb", 2));
  auto first = Next(r.queue);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].ToObservation(),
            (telemetry::Observation{1, "a", 1, 'g', ts::Ts(1700000000), 0}));
  EXPECT_EQ((*first)[1].ToObservation(),
            (telemetry::Observation{2, "bb", 2, 'g', ts::Ts(1700000000), 0}));
  // Then a bad one, and a good one written in two pieces: only the good one arrives.
  WriteAll(c, bad);
  const std::string third = Msg(3, "ccc", 3);
  WriteAll(c, third.substr(0, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  WriteAll(c, third.substr(5));
  std::vector<std::string> names;
  while (names.empty()) {
    auto b = Next(r.queue);
    ASSERT_TRUE(b.has_value());
    for (const auto& o : *b) names.emplace_back(o.name);
  }
  EXPECT_THAT(names, ElementsAre("ccc"));
  EXPECT_THAT(r.log.WaitFor(1), ElementsAre("handleBinUnixConn: invalid metric type received: t"));
  close(c);
  // The peer's ordinary disconnect is no error and is not logged.
  ASSERT_TRUE(WaitUntil([&] { return r.server->Connections() == 0; }));
  EXPECT_EQ(r.log.Lines().size(), 1u);
}

// Messages that come fast are gathered in the socket and read together: the consumer is
// woken once for many of them, in order, each with its own host. A message on a quiet
// connection is read at once, and Close does not wait out a gathering wait.
TEST(UnixServerTest, FastMessagesAreGatheredIntoFewBatches) {
  // A long interval, so that what a loaded machine does to the timing cannot blur it.
  RunningUnix r(16, [](unixserver& s) { s.SetGatherInterval(absl::Milliseconds(300)); });
  int c = Dial(r.path);
  WriteAll(c, Msg(100, "m0", 0));
  auto first = Next(r.queue);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  // 30 messages 2 ms apart: a connection that read each at once would hand on about 30
  // batches.
  for (int i = 1; i <= 30; ++i) {
    WriteAll(c, Msg(100 + i, "m" + std::to_string(i), i));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::vector<telemetry::Observation> got;
  int batches = 0;
  while (got.size() < 30) {
    auto b = Next(r.queue);
    if (!b.has_value()) break;
    ++batches;
    for (const auto& o : *b) got.push_back(o.ToObservation());
  }
  ASSERT_EQ(got.size(), 30u);
  for (int i = 1; i <= 30; ++i) {
    EXPECT_EQ(got[i - 1], (telemetry::Observation{100u + i, "m" + std::to_string(i), 1.0 * i, 'g',
                                                  ts::Ts(1700000000), 0}));
  }
  EXPECT_LE(batches, 6);
  close(c);
  ASSERT_TRUE(WaitUntil([&] { return r.server->Connections() == 0; }));
  EXPECT_THAT(r.log.Lines(), IsEmpty());

  // Two messages in one read make the connection wait a minute before its next read; Close
  // ends the wait.
  RunningUnix slow(16, [](unixserver& s) { s.SetGatherInterval(absl::Minutes(1)); });
  int d = Dial(slow.path);
  WriteAll(d, Msg(1, "a", 1) + Msg(2, "b", 2));
  auto both = Next(slow.queue);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->size(), 2u);
  WriteAll(d, Msg(3, "c", 3));
  chan::Signal closed;
  std::thread closer([&] {
    EXPECT_TRUE(slow.server->Close().ok());
    closed.Fire();
  });
  EXPECT_TRUE(closed.WaitFor(std::chrono::seconds(10))) << "Close waits for the gathering";
  closer.join();
  close(d);
}

TEST(UnixServerTest, FramingErrorEndsTheConnection) {
  for (uint16_t prefix : {0, 1, 2, 7736}) {
    RunningUnix r;
    int c = Dial(r.path);
    std::string bytes = {static_cast<char>(prefix >> 8), static_cast<char>(prefix & 0xff)};
    WriteAll(c, bytes + "xxxxxxxxxxxxxxxxxxxxxxxx");
    std::string want = prefix > 7735 ? "handleBinUnixConn error: buffer is too small for "
                                       "message size 7736"
                                     : "handleBinUnixConn error: message header read has "
                                       "invalid payload";
    EXPECT_THAT(r.log.WaitFor(1), ElementsAre(want)) << prefix;
    // The server closed its end (with unread bytes left, which resets the connection).
    char ch;
    EXPECT_LE(read(c, &ch, 1), 0) << prefix;
    close(c);
  }
}

TEST(UnixServerTest, CloseEndsIdleConnectionsAndRemovesTheSocketFile) {
  auto r = std::make_unique<RunningUnix>();
  std::string path = r->path;
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(Dial(path));
  // Make sure every connection has its handler: one message each.
  for (int c : clients) WriteAll(c, Msg(1, "a", 1));
  for (size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(Next(r->queue).has_value());
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_TRUE(r->server->Close().ok());  // returns only once every handler has ended
  for (int c : clients) {
    char ch;
    EXPECT_EQ(read(c, &ch, 1), 0);
    close(c);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // Connections ended by Close are not logged.
  EXPECT_THAT(r->log.Lines(),
              ElementsAre("UnixServer.ReceiveBinaryMessages: listener closed; exiting"));
  r.reset();
}

TEST(UnixServerTest, AcceptErrorsAreRetriedAndLoggedAtMostOncePerInterval) {
  std::string path = ::testing::TempDir() + "/accept_" + std::to_string(getpid()) + ".sock";
  auto s = UnixServer(path);
  ASSERT_TRUE(s.ok()) << s.status();
  unixserver& server = **s;
  server.SetAcceptRetry(absl::Milliseconds(5), absl::Seconds(60));
  BatchQueue q(4);
  CaptureLogger log;
  std::thread loop([&] { EXPECT_TRUE(server.ReceiveGobMessages(q, &log).ok()); });

  // Run out of descriptors: the client socket exists, the server cannot accept it.
  // (Log once through the logger type first: the sanitizer's type check of the call needs
  // a descriptor the first time it meets a type.)
  CaptureLogger warm;
  static_cast<Logger&>(warm).Printf("%s", "warm");
  int client = socket(AF_UNIX, SOCK_STREAM, 0);
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int lowest_free = dup(0);
  close(lowest_free);
  rlimit tight = old;
  tight.rlim_cur = lowest_free;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  memcpy(sun.sun_path, path.data(), path.size());
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  ASSERT_EQ(log.WaitFor(1).size(), 1u) << "no accept error logged";
  // Ten failed attempts at least, so that nine were retried without a log line.
  const bool retried = WaitUntil([&] { return server.AcceptErrors() >= 10; });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(retried);

  EXPECT_THAT(log.Lines(), ElementsAre("UnixServer.ReceiveBinaryMessages: accept error for " +
                                       path + " : accept unix " + path + ": Too many open files"));
  // With descriptors back, the pending connection is accepted and served.
  WriteAll(client, Msg(1, "a", 1));
  EXPECT_TRUE(Next(q).has_value());
  close(client);
  EXPECT_TRUE(server.Close().ok());
  loop.join();
}

// The same for a stream connection: its handler waits on the full queue and holds Close
// until one batch is taken; what is still buffered on the connection is not queued.
TEST(UnixServerTest, CloseWaitsForAHandlerBlockedOnAFullQueueAndOneBatchReleasesIt) {
  auto r = std::make_unique<RunningUnix>(/*capacity=*/1);
  int c = Dial(r->path);
  // The first message fills the queue; the next two, read together, wait as one batch.
  WriteAll(c, Msg(1, "m0", 1));
  ASSERT_TRUE(WaitUntil([&] { return r->queue.size() == 1; }));
  WriteAll(c, Msg(1, "m1", 1) + Msg(1, "m2", 1));
  ASSERT_TRUE(WaitUntil([&] { return r->queue.size() == 1 && r->queue.waiting_senders() == 1; }));
  chan::Signal closed;
  std::thread closer([&] {
    EXPECT_TRUE(r->server->Close().ok());
    closed.Fire();
  });
  ASSERT_TRUE(WaitUntil([&] { return r->server->Closing(); }));
  EXPECT_FALSE(closed.Fired());
  telemetry::ObservationBatch first;
  ASSERT_EQ(r->queue.TryReceive(&first), chan::RecvStatus::kOk);
  EXPECT_EQ(first[0].name, "m0");
  ASSERT_TRUE(closed.WaitFor(std::chrono::seconds(10))) << "Close still waits";
  closer.join();
  ASSERT_EQ(r->queue.size(), 1u);
  telemetry::ObservationBatch second;
  ASSERT_EQ(r->queue.TryReceive(&second), chan::RecvStatus::kOk);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].name, "m1");
  EXPECT_EQ(second[1].name, "m2");
  close(c);
  r.reset();
}

TEST(UnixServerTest, SocketFileHandling) {
  std::string path = ::testing::TempDir() + "/stale_" + std::to_string(getpid()) + ".sock";
  {
    // A socket file without a listener (left by a crash) is replaced.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    memcpy(sun.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    close(fd);
  }
  auto s = UnixServer(path);
  ASSERT_TRUE(s.ok()) << s.status();
  // A live listener is not taken over.
  auto again = UnixServer(path);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.status().message(), HasSubstr("address already in use"));
  BatchQueue q(1);
  EXPECT_EQ((*s)->ReceiveMessages(q, nullptr).message(), "unimplemented");
  s->reset();
  // A regular file at the path is never removed.
  { std::ofstream(path) << "keep"; }
  EXPECT_FALSE(UnixServer(path).ok());
  EXPECT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove(path);
}

// ---- What one sender can cost -------------------------------------------------------------

// A flood of bad input on each listener: the first warnings are written with their exact
// texts, at most kWarningsPerSecond a second; the rest are counted and reported by one line
// a minute later. The good observations sent with the bad ones are all queued.
TEST(FloodTest, BadInputWarningsAreRateLimitedAndGoodInputIsStillQueued) {
  enum Kind { kText, kBinary, kStream };
  struct Case {
    Kind kind;
    std::string warning;  // the warning of each bad input
    std::string summary;  // the start of the minute's line
  } cases[] = {
      {kText, "unable to decode line: field isn't a legal metric value: line", "ReceiveMessages: "},
      {kBinary,
       "ReceiveGobMessages: header specifies payload size 99 but payload is 29 bytes, corrupt "
       "data",
       "ReceiveGobMessages: "},
      {kStream, "handleBinUnixConn: invalid metric type received: t", "handleBinUnixConn: "},
  };
  constexpr int kBad = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    FakeClock clock(absl::FromUnixSeconds(1700000000));
    std::unique_ptr<Running> udp;
    std::unique_ptr<RunningUnix> unix;
    int conn = -1;
    if (c.kind == kStream) {
      unix = std::make_unique<RunningUnix>(64, [&](unixserver& s) { s.SetClock(clock); });
      conn = Dial(unix->path);
    } else {
      udp = std::make_unique<Running>(c.kind == kBinary, 64, nullptr, &clock);
    }
    BatchQueue& queue = udp ? udp->queue : unix->queue;
    CaptureLogger& log = udp ? udp->log : unix->log;
    std::string good;
    ASSERT_TRUE(EncodeObservationsBin(5, 1700000000, {{0, "a.b", 2, 'c'}}, &good).ok());
    std::string bad = good;
    if (c.kind == kBinary) bad[1] = 99;    // wrong length field
    if (c.kind == kStream) bad[24] = 't';  // the record's type byte
    // One good observation and one bad input per round.
    auto send = [&] {
      if (c.kind == kText) udp->client->Send("good.line 1 g\nbad line here\n");
      if (c.kind == kBinary) udp->client->Send(bad), udp->client->Send(good);
      if (c.kind == kStream) WriteAll(conn, bad + good);
    };
    size_t counted = 0;
    auto count_until = [&](size_t want) {
      while (counted < want) {
        auto b = Next(queue);
        if (!b.has_value()) return false;
        counted += b->size();
      }
      return true;
    };
    // In rounds, so that no datagram overflows the socket's buffer.
    for (int sent = 0; sent < kBad;) {
      for (int i = 0; i < 100; ++i, ++sent) send();
      ASSERT_TRUE(count_until(sent));
    }
    EXPECT_EQ(counted, size_t{kBad});
    std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(lines, std::vector<std::string>(kWarningsPerSecond, c.warning));

    // A minute on, the next input brings one line with the number not written.
    clock.Advance(absl::Minutes(1));
    send();
    ASSERT_TRUE(count_until(kBad + 1));
    ASSERT_TRUE(log.WaitForMatching(
        LogLevel::kInfo, c.summary + std::to_string(kBad - kWarningsPerSecond) + " further"))
        << absl::StrJoin(log.Lines(), "\n");
    lines = log.Lines();
    ASSERT_GE(lines.size(), kWarningsPerSecond + 1u);
    EXPECT_THAT(lines[kWarningsPerSecond],
                StartsWith(c.summary + std::to_string(kBad - kWarningsPerSecond) +
                           " further input warnings not logged"));
    if (conn >= 0) close(conn);
  }
}

// The listeners write through the process's plain line logger: the date and time, the text,
// no level tag, at every log level. The ordinary end of a stream connection is not logged.
TEST(ListenerLogTest, LinesAreWrittenPlainAtEveryLogLevel) {
  const std::string date_time = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  for (int level = 0; level <= 7; ++level) {
    SCOPED_TRACE(level);
    std::vector<std::string> lines;
    {
      CapturedLog raw(level, CapturedLog::Form::kWhole);
      {
        Running r(false, 16, &log::LineLogger());
        r.client->Send("bad line here\ngood 1 g");
        ASSERT_TRUE(Next(r.queue).has_value());
      }
      {
        RunningUnix u(16, nullptr, &log::LineLogger());
        int c = Dial(u.path);
        WriteAll(c, Msg(1, "a", 1));
        ASSERT_TRUE(Next(u.queue).has_value());
        close(c);
        ASSERT_TRUE(WaitUntil([&] { return u.server->Connections() == 0; }));
      }
      lines = raw.Lines();
    }
    ASSERT_EQ(lines.size(), 2u) << absl::StrJoin(lines, "");
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                              date_time + "unable to decode line: field isn't a legal metric "
                                          "value: line\n"));
    EXPECT_THAT(lines[1], ::testing::MatchesRegex(
                              date_time + "UnixServer.ReceiveBinaryMessages: listener closed; "
                                          "exiting\n"));
  }
}

// The descriptors open in this process.
int OpenDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// 2,000 idle connections on the stream socket: the listener holds at most
// kMaxStreamConnections of them and refuses the rest at once (one WARN line), so that the
// process keeps descriptors for its API posts and its state file.
TEST(UnixServerTest, ConnectionsBeyondTheBoundAreRefused) {
  constexpr int kClients = 2000;
  RunningUnix r;
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Room for the clients, the connections held and a few more: without the bound the
  // listener would take every descriptor left.
  rlimit tight = old;
  tight.rlim_cur = OpenDescriptors() + kClients + kMaxStreamConnections + 32;
  ASSERT_LE(tight.rlim_cur, old.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Dial(r.path));
  const bool settled = WaitUntil([&] {
    return r.server->Connections() == kMaxStreamConnections &&
           r.server->RefusedConnections() == uint64_t{kClients - kMaxStreamConnections};
  });
  // Descriptors remain for a file and a network connection.
  const std::string file = ::testing::TempDir() + "/fd_check_" + std::to_string(getpid());
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(settled) << r.server->Connections() << " held, " << r.server->RefusedConnections()
                       << " refused";
  EXPECT_GE(fd, 0) << strerror(errno);
  EXPECT_GE(sock, 0) << strerror(errno);
  if (fd >= 0) close(fd);
  if (sock >= 0) close(sock);
  std::filesystem::remove(file);

  // The refused ones were closed by the listener; the ones held are served.
  int ended = 0;
  for (int c : clients) {
    pollfd p{c, POLLIN, 0};
    char ch;
    if (poll(&p, 1, 0) == 1 && read(c, &ch, 1) <= 0) ++ended;
  }
  EXPECT_EQ(ended, kClients - kMaxStreamConnections);
  WriteAll(clients[0], Msg(1, "held", 1));
  auto b = Next(r.queue);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)[0].name, "held");
  EXPECT_EQ(r.log.Matching("connections refused").size(), 1u) << absl::StrJoin(r.log.Lines(), "\n");
  for (int c : clients) close(c);
}

// A connection without data for the idle time is closed; one that keeps sending is not.
TEST(UnixServerTest, IdleConnectionsAreClosed) {
  const absl::Duration idle = absl::Milliseconds(300);
  RunningUnix r(16, [&](unixserver& s) { s.SetIdleTimeout(idle); });
  std::vector<int> quiet;
  for (int i = 0; i < 5; ++i) quiet.push_back(Dial(r.path));
  WriteAll(quiet[0], Msg(1, "once", 1));  // busy once, then idle
  ASSERT_TRUE(Next(r.queue).has_value());
  const int busy = Dial(r.path);
  for (int i = 0; i < 60; ++i) {  // 600 ms, twice the idle time
    WriteAll(busy, Msg(1, "busy", 1));
    ASSERT_TRUE(Next(r.queue).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int c : quiet) {
    pollfd p{c, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char ch;
    EXPECT_EQ(read(c, &ch, 1), 0);
    close(c);
  }
  ASSERT_TRUE(WaitUntil([&] { return r.server->Connections() == 1; }));
  WriteAll(busy, Msg(1, "still", 1));
  auto b = Next(r.queue);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)[0].name, "still");
  close(busy);
}

}  // namespace
}  // namespace rz::ingest
