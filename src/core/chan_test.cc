#include "core/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace rz::chan {
namespace {

using namespace std::chrono_literals;

// Polls an observable state (a waiter registered, a sender blocked) for at most 10 s, so
// that a test acts only once the other thread has reached the path it names.
template <typename Ready>
bool WaitUntil(Ready ready) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

TEST(QueueTest, FifoCapacityAndTrySend) {
  Queue<int> q(2);
  EXPECT_EQ(q.capacity(), 2u);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  int three = 3;
  EXPECT_FALSE(q.TrySend(std::move(three)));
  int v = 0;
  EXPECT_EQ(q.TryReceive(&v), RecvStatus::kOk);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.TryReceive(&v), RecvStatus::kEmpty);
}

TEST(QueueTest, CloseDrainsThenReportsClosed) {
  Queue<std::string> q(4);
  q.Send("a");
  q.Send("b");
  q.Close();
  q.Close();  // harmless
  EXPECT_EQ(q.Receive(), "a");
  std::string s;
  EXPECT_EQ(q.TryReceive(&s), RecvStatus::kOk);
  EXPECT_EQ(s, "b");
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_EQ(q.TryReceive(&s), RecvStatus::kClosed);
  EXPECT_THROW(q.Send("c"), Failure);
}

TEST(QueueTest, BlockedSenderWaitsForRoomAndBlockedReceiverSeesClose) {
  Queue<int> q(1);
  q.Send(1);
  std::thread producer([&] { q.Send(2); });
  ASSERT_TRUE(WaitUntil([&] { return q.waiting_senders() == 1; }));  // blocked on the full queue
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  producer.join();

  std::optional<int> got = 7;
  std::thread consumer([&] { got = q.Receive(); });
  ASSERT_TRUE(WaitUntil([&] { return q.waiting_receivers() == 1; }));  // blocked on the empty queue
  q.Close();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(QueueTest, SenderBlockedOnFullQueueFailsWhenClosed) {
  Queue<int> q(1);
  q.Send(1);
  bool failed = false;
  std::thread producer([&] {
    try {
      q.Send(2);
    } catch (const Failure& f) {
      failed = std::string(f.what()) == "send on closed queue";
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return q.waiting_senders() == 1; }));
  q.Close();
  producer.join();
  EXPECT_TRUE(failed);
}

TEST(SignalTest, FiresOnceAndWakesWaiters) {
  Signal s;
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitFor(1ms));
  std::thread t([&] { s.Wait(); });
  s.Fire();
  s.Fire();
  t.join();
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(SelectTest, PicksTheReadyCaseAmongSeveralQueues) {
  Queue<int> a(1), b(1), c(1);
  Signal stop;
  b.Send(42);
  std::optional<int> va, vb, vc;
  int got = Select().Receive(a, &va).Receive(b, &vb).Receive(c, &vc).On(stop).Wait();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(vb, 42);
}

TEST(SelectTest, WakesOnLaterSendSignalAndClose) {
  Queue<int> a(1);
  Signal stop;
  std::optional<int> va;

  // Each event comes once the Select waits for it.
  std::thread t1([&] {
    EXPECT_TRUE(WaitUntil([&] { return a.waiting_receivers() == 1; }));
    a.Send(5);
  });
  EXPECT_EQ(Select().Receive(a, &va).On(stop).Wait(), 0);
  EXPECT_EQ(va, 5);
  t1.join();

  std::thread t2([&] {
    EXPECT_TRUE(WaitUntil([&] { return stop.waiting() == 1; }));
    stop.Fire();
  });
  EXPECT_EQ(Select().Receive(a, &va).On(stop).Wait(), 1);
  t2.join();

  Queue<int> closing(1);
  std::thread t3([&] {
    EXPECT_TRUE(WaitUntil([&] { return closing.waiting_receivers() == 1; }));
    closing.Close();
  });
  va = 1;
  EXPECT_EQ(Select().Receive(closing, &va).Wait(), 0);
  EXPECT_EQ(va, std::nullopt);
  t3.join();
}

TEST(SelectTest, TimerFiresWhenNothingIsReady) {
  Queue<int> a(1);
  std::optional<int> va;
  EXPECT_EQ(Select().Receive(a, &va).For(5ms).Wait(), kTimedOut);
  EXPECT_EQ(Select().For(1ms).Wait(), kTimedOut);
  // A ready case wins over an expired deadline.
  a.Send(1);
  EXPECT_EQ(Select().Receive(a, &va).Until(Clock::now() - 1s).Wait(), 0);
}

TEST(SelectTest, EveryReadyCaseCanWin) {
  Queue<int> a(1), b(1);
  bool seen[2] = {false, false};
  for (int i = 0; i < 64; ++i) {
    a.TrySend(1);
    b.TrySend(2);
    std::optional<int> va, vb;
    int got = Select().Receive(a, &va).Receive(b, &vb).Wait();
    seen[got] = true;
  }
  EXPECT_TRUE(seen[0]);
  EXPECT_TRUE(seen[1]);
}

TEST(SelectTest, SendCaseWaitsForRoomAndLeavesTheValueWhenAnotherCaseWins) {
  Queue<std::string> out(1);
  Queue<int> in(1);
  std::optional<int> vin;
  std::string a = "a";
  // Room: the value goes at once.
  EXPECT_EQ(Select().Receive(in, &vin).Send(out, &a).Wait(), 1);
  EXPECT_EQ(out.size(), 1u);

  // Full: the receive case wins and the value stays where it was.
  std::string b = "b";
  in.Send(7);
  EXPECT_EQ(Select().Receive(in, &vin).Send(out, &b).Wait(), 0);
  EXPECT_EQ(vin, 7);
  EXPECT_EQ(b, "b");
  EXPECT_EQ(Select().Send(out, &b).For(5ms).Wait(), kTimedOut);
  EXPECT_EQ(b, "b");

  // A receiver that takes an item wakes the waiting send case, which then takes the room.
  std::thread consumer([&] {
    EXPECT_TRUE(WaitUntil([&] { return out.waiting_senders() == 1; }));
    EXPECT_EQ(out.Receive(), "a");
  });
  EXPECT_EQ(Select().Receive(in, &vin).Send(out, &b).Wait(), 1);
  consumer.join();
  EXPECT_EQ(out.Receive(), "b");
  EXPECT_EQ(out.waiting_senders(), 0u);  // the case is no longer registered

  // Sending on a closed queue is a programming error, and the Select is left clean.
  out.Close();
  std::string c = "c";
  EXPECT_THROW(Select().Send(out, &c).Wait(), Failure);
  EXPECT_EQ(out.waiting_senders(), 0u);
}

TEST(SelectTest, ManyProducersNoLostWakeups) {
  Queue<int> a(8), b(8);
  constexpr int kEach = 20000;
  std::thread pa([&] {
    for (int i = 0; i < kEach; ++i) a.Send(1);
    a.Close();
  });
  std::thread pb([&] {
    for (int i = 0; i < kEach; ++i) b.Send(1);
    b.Close();
  });
  int total = 0;
  bool a_open = true, b_open = true;
  while (a_open || b_open) {
    std::optional<int> va, vb;
    Select sel;
    // A closed queue is always ready, so leave it out once seen closed.
    Queue<int> never(1);
    sel.Receive(a_open ? a : never, &va).Receive(b_open ? b : never, &vb);
    int got = sel.Wait();
    if (got == 0) {
      if (va)
        total += *va;
      else
        a_open = false;
    } else {
      if (vb)
        total += *vb;
      else
        b_open = false;
    }
  }
  pa.join();
  pb.join();
  EXPECT_EQ(total, 2 * kEach);
}

}  // namespace
// Waits recorded by the block recorder of these tests.
std::atomic<int> g_blocked_waits{0};
void CountBlockedWait(std::chrono::nanoseconds waited) {
  if (waited >= 0ns) g_blocked_waits.fetch_add(1);
}

TEST(BlockRecorderTest, OnlyWaitsThatBlockAreRecordedAndOnlyWhileInstalled) {
  g_blocked_waits = 0;
  SetBlockRecorder(CountBlockedWait);
  Queue<int> q(1);
  Signal s;
  // Operations that find what they need at once do not block.
  q.Send(1);
  EXPECT_EQ(q.Receive(), 1);
  q.Send(2);
  std::optional<int> got;
  EXPECT_EQ(Select().Receive(q, &got).Wait(), 0);
  s.Fire();
  s.Wait();
  EXPECT_TRUE(s.WaitFor(1ms));
  EXPECT_EQ(g_blocked_waits.load(), 0);

  // A select and a signal wait that time out did block.
  Signal never;
  EXPECT_EQ(Select().Receive(q, &got).On(never).For(1ms).Wait(), kTimedOut);
  EXPECT_FALSE(never.WaitFor(1ms));
  EXPECT_EQ(g_blocked_waits.load(), 2);

  SetBlockRecorder(nullptr);
  EXPECT_EQ(Select().Receive(q, &got).For(1ms).Wait(), kTimedOut);
  EXPECT_EQ(g_blocked_waits.load(), 2);
}

}  // namespace rz::chan
