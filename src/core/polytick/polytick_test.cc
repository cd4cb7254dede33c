#include "core/polytick/polytick.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/polytick/fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rz::polytick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const absl::Time kStart = absl::FromUnixSeconds(1700000000);

// The tick waiting in the subscriber's slot, if any, without waiting.
std::optional<absl::Time> Take(Subscriber& s) {
  absl::Time t;
  if (s.C().TryReceive(&t) == chan::RecvStatus::kOk) return t;
  return std::nullopt;
}

bool Closed(Subscriber& s) {
  absl::Time t;
  return s.C().TryReceive(&t) == chan::RecvStatus::kClosed;
}

// A ticker on a fake clock without alignment: ticks come only from clock.Tick().
struct FakeTicker {
  FakeClock clock{kStart};
  std::unique_ptr<Ticker> ticker = New(absl::Seconds(1), absl::Seconds(-1), clock);
};

TEST(TickerTest, AlignsTheFirstTickToThePhaseAndDeliversItAtOnce) {
  struct Case {
    const char* name;
    absl::Duration now;  // after kStart, a whole second
    absl::Duration period, phase;
    std::vector<absl::Duration> want_sleeps;
    absl::Duration want_first;  // after kStart
  } cases[] = {
      {"to whole seconds",
       absl::Milliseconds(730),
       absl::Seconds(1),
       absl::Seconds(1),
       {absl::Milliseconds(270)},
       absl::Seconds(1)},
      {"to 200 ms after the second",
       absl::Milliseconds(730),
       absl::Seconds(1),
       absl::Milliseconds(200),
       {absl::Milliseconds(470)},
       absl::Milliseconds(1200)},
      {"phase still ahead in this second",
       absl::Milliseconds(100),
       absl::Seconds(1),
       absl::Milliseconds(200),
       {absl::Milliseconds(100)},
       absl::Milliseconds(200)},
      {"already on the phase",
       absl::Milliseconds(200),
       absl::Seconds(1),
       absl::Milliseconds(200),
       {},
       absl::Milliseconds(200)},
      {"phase 0 on a whole second",
       absl::ZeroDuration(),
       absl::Seconds(1),
       absl::ZeroDuration(),
       {},
       absl::ZeroDuration()},
      // A phase equal to the period waits a whole period on a whole second.
      {"phase = period on a whole second",
       absl::ZeroDuration(),
       absl::Seconds(1),
       absl::Seconds(1),
       {absl::Seconds(1)},
       absl::Seconds(1)},
      // kStart is 20 s past a whole minute.
      {"minute period",
       absl::Seconds(17),
       absl::Minutes(1),
       absl::Seconds(5),
       {absl::Seconds(28)},
       absl::Seconds(45)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(kStart + c.now);
    clock.HoldStart();
    std::unique_ptr<Ticker> ticker = New(c.period, c.phase, clock);
    std::shared_ptr<Subscriber> sub = ticker->Subscribe("s");
    chan::Queue<absl::Time>& ch = sub->C();
    clock.ReleaseStart();
    EXPECT_EQ(ch.Receive(), kStart + c.want_first);
    EXPECT_EQ(clock.sleeps(), c.want_sleeps);
    ASSERT_TRUE(clock.Tick());
    EXPECT_EQ(ch.Receive(), kStart + c.want_first + c.period);
    EXPECT_EQ(sub->Dropped(), 0);
  }
}

TEST(TickerTest, NegativePhaseMeansNoAlignmentAndNoImmediateTick) {
  FakeClock clock(kStart + absl::Milliseconds(730));
  std::unique_ptr<Ticker> ticker = New(absl::Seconds(1), absl::Seconds(-1), clock);
  std::shared_ptr<Subscriber> sub = ticker->Subscribe("s");
  sub->C();
  ASSERT_TRUE(clock.Tick());
  EXPECT_EQ(Take(*sub), kStart + absl::Milliseconds(1730));
  EXPECT_EQ(sub->Dropped(), 0);
  EXPECT_THAT(clock.sleeps(), IsEmpty());
}

TEST(TickerTest, PromptReaderNeverDrops) {
  FakeTicker f;
  std::shared_ptr<Subscriber> sub = f.ticker->Subscribe("SendLoop");
  sub->C();
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(f.clock.Tick());
    EXPECT_EQ(Take(*sub), kStart + absl::Seconds(i));
  }
  EXPECT_EQ(sub->Dropped(), 0);
  EXPECT_EQ(f.ticker->Dropped(), 0);
}

TEST(TickerTest, SlowReaderSeesTheNewestTickAndDropsAreCounted) {
  FakeTicker f;
  std::shared_ptr<Subscriber> slow = f.ticker->Subscribe("slow");
  std::shared_ptr<Subscriber> prompt = f.ticker->Subscribe("prompt");
  slow->C();
  prompt->C();
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(f.clock.Tick());
      EXPECT_TRUE(Take(*prompt).has_value());
    }
    EXPECT_EQ(Take(*slow), kStart + absl::Seconds(3 * round));
    EXPECT_EQ(slow->Dropped(), 2 * round);
  }
  EXPECT_EQ(prompt->Dropped(), 0);
  EXPECT_EQ(f.ticker->Dropped(), 6);
  EXPECT_EQ(f.ticker->DroppedDetails(),
            (std::map<std::string, int64_t>{{"prompt", 0}, {"slow", 6}}));
}

TEST(TickerTest, NothingIsDeliveredBeforeC) {
  FakeTicker f;
  std::shared_ptr<Subscriber> sub = f.ticker->Subscribe("late");
  ASSERT_TRUE(f.clock.Tick());
  ASSERT_TRUE(f.clock.Tick());
  EXPECT_EQ(Take(*sub), std::nullopt);  // C() starts it from here on
  EXPECT_EQ(sub->Dropped(), 0);
  ASSERT_TRUE(f.clock.Tick());
  EXPECT_EQ(Take(*sub), kStart + absl::Seconds(3));
}

TEST(TickerTest, PeriodDeliversEveryNthTickAfterTheSkip) {
  struct Case {
    int period, skip;
    std::vector<bool> want;  // delivered at ticks 1, 2, ...
  } cases[] = {
      {3, 0, {true, false, false, true, false, false, true}},
      {2, 1, {false, true, false, true, false}},
      {1, 2, {false, false, true, true}},
      {0, 0, {true, true}},  // a period below 1 counts as 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "period " << c.period << " skip " << c.skip);
    FakeTicker f;
    std::shared_ptr<Subscriber> sub = f.ticker->Subscribe("p");
    sub->SetPeriod(c.period, c.skip);
    sub->C();
    std::vector<bool> got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      ASSERT_TRUE(f.clock.Tick());
      got.push_back(Take(*sub).has_value());
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(sub->Dropped(), 0);
  }
}

TEST(TickerTest, DrySubscriberIsClosedAndHoldsTheFinishSignal) {
  FakeTicker f;
  std::shared_ptr<Subscriber> dry = f.ticker->DrySubscribe("accumulate");
  EXPECT_EQ(dry->C().Receive(), std::nullopt);
  EXPECT_TRUE(f.ticker->IsSubscribed("accumulate"));
  ASSERT_TRUE(f.clock.Tick());
  EXPECT_EQ(dry->Dropped(), 0);

  f.ticker->Stop();
  EXPECT_TRUE(f.ticker->StopCh().Fired());
  EXPECT_FALSE(f.ticker->FinishCh().Fired());
  dry->Unsubscribe();
  EXPECT_TRUE(f.ticker->FinishCh().Fired());
  EXPECT_FALSE(f.ticker->IsSubscribed("accumulate"));
}

TEST(TickerTest, StopFiresFinishOnlyOnceTheLastSubscriberLeaves) {
  {
    FakeTicker f;
    f.ticker->Stop();
    EXPECT_TRUE(f.ticker->FinishCh().Fired());
    f.ticker->Stop();              // harmless
    EXPECT_FALSE(f.clock.Tick());  // the ticker no longer waits for its timer
  }
  FakeTicker f;
  std::shared_ptr<Subscriber> a = f.ticker->Subscribe("a");
  std::shared_ptr<Subscriber> b = f.ticker->Subscribe("b");
  a->C();
  ASSERT_TRUE(f.clock.Tick());
  f.ticker->Stop();
  // Readers see the tick still in the slot, then the end of their queue.
  EXPECT_EQ(a->C().Receive(), kStart + absl::Seconds(1));
  EXPECT_EQ(a->C().Receive(), std::nullopt);
  EXPECT_EQ(b->C().Receive(), std::nullopt);
  a->Unsubscribe();
  EXPECT_FALSE(f.ticker->FinishCh().Fired());
  b->Unsubscribe();
  EXPECT_TRUE(f.ticker->FinishCh().WaitFor(std::chrono::seconds(10)));
  b->Unsubscribe();  // a second call does nothing
}

TEST(TickerTest, SubscribeAfterStopReturnsAClosedQueue) {
  FakeTicker f;
  f.ticker->Stop();
  std::shared_ptr<Subscriber> sub = f.ticker->Subscribe("late");
  EXPECT_EQ(sub->C().Receive(), std::nullopt);
  EXPECT_TRUE(f.ticker->FinishCh().Fired());  // fired before; stays fired
}

TEST(TickerTest, ResubscribingANameClosesTheOldQueueAndCarriesDropsOver) {
  FakeTicker f;
  std::shared_ptr<Subscriber> first = f.ticker->Subscribe("sendEvents");
  first->C();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.clock.Tick());
  ASSERT_EQ(first->Dropped(), 2);

  std::shared_ptr<Subscriber> second = f.ticker->Subscribe("sendEvents");
  EXPECT_EQ(first->C().Receive(), kStart + absl::Seconds(3));
  EXPECT_TRUE(Closed(*first));
  EXPECT_EQ(second->Dropped(), 2);
  second->C();
  ASSERT_TRUE(f.clock.Tick());
  EXPECT_EQ(Take(*second), kStart + absl::Seconds(4));

  // The replaced subscriber's Unsubscribe leaves its successor registered.
  first->Unsubscribe();
  EXPECT_TRUE(f.ticker->IsSubscribed("sendEvents"));
  ASSERT_TRUE(f.clock.Tick());
  EXPECT_EQ(Take(*second), kStart + absl::Seconds(5));
}

TEST(TickerTest, ReplacedDrySubscriberDoesNotUnregisterItsSuccessor) {
  FakeTicker f;
  std::shared_ptr<Subscriber> dry = f.ticker->DrySubscribe("dispatcher");
  std::shared_ptr<Subscriber> live = f.ticker->Subscribe("dispatcher");
  dry->Unsubscribe();
  EXPECT_TRUE(f.ticker->IsSubscribed("dispatcher"));
  f.ticker->Stop();
  // The successor still sees the end of its queue at Stop.
  EXPECT_EQ(live->C().Receive(), std::nullopt);
  EXPECT_FALSE(f.ticker->FinishCh().Fired());
  live->Unsubscribe();
  EXPECT_TRUE(f.ticker->FinishCh().Fired());
}

// Fills the on-time record of `sub` with 31 ticks taken in time.
void WarmUp(FakeTicker& f, Subscriber& sub) {
  for (int i = 0; i < 31; ++i) {
    ASSERT_TRUE(f.clock.Tick());
    ASSERT_TRUE(Take(sub).has_value());
  }
}

TEST(TickerTest, OnTimeWatchClosesTheQueueOfALaggingSubscriber) {
  FakeTicker f;
  std::shared_ptr<Subscriber> sub = f.ticker->Subscribe("sendRandomTicks");
  sub->NukeOnDroppedRate(90);
  sub->C();
  WarmUp(f, *sub);
  // Each round: one tick in time, then one dropped. Four late ticks among the last 32
  // leave 28/32 = 87% < 90%.
  for (int round = 1; round <= 4; ++round) {
    ASSERT_TRUE(f.clock.Tick());
    ASSERT_TRUE(f.clock.Tick());
    if (round < 4) {
      EXPECT_FALSE(sub->NukedByDroppedRate()) << round;
      EXPECT_TRUE(Take(*sub).has_value());
    }
  }
  EXPECT_TRUE(sub->NukedByDroppedRate());
  EXPECT_TRUE(Closed(*sub));  // the untaken tick went with it
  EXPECT_EQ(sub->Dropped(), 4);
  EXPECT_EQ(f.ticker->String(),
            "polytick.ticker{subscribers:{sendRandomTicks(chClosed:true)}, "
            "stopChClosed:false, finishChClosed:false, dropped:4}");
}

TEST(TickerTest, OnTimeWatchCountsARunOfDropsOnceAndIsOffByDefault) {
  FakeTicker f;
  std::shared_ptr<Subscriber> watched = f.ticker->Subscribe("watched");
  std::shared_ptr<Subscriber> unwatched = f.ticker->Subscribe("unwatched");
  watched->NukeOnDroppedRate(96);  // 31/32 = 96%: one late delivery is tolerated
  watched->C();
  unwatched->C();
  for (int i = 0; i < 31; ++i) {
    ASSERT_TRUE(f.clock.Tick());
    ASSERT_TRUE(Take(*watched).has_value());
  }
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.clock.Tick());
  EXPECT_EQ(watched->Dropped(), 9);
  EXPECT_FALSE(watched->NukedByDroppedRate());
  EXPECT_EQ(unwatched->Dropped(), 40);
  EXPECT_FALSE(unwatched->NukedByDroppedRate());
  EXPECT_EQ(Take(*watched), kStart + absl::Seconds(41));
  // A second late delivery among the last 32 brings it to 93%.
  ASSERT_TRUE(f.clock.Tick());
  ASSERT_TRUE(f.clock.Tick());
  EXPECT_TRUE(watched->NukedByDroppedRate());
  EXPECT_FALSE(unwatched->NukedByDroppedRate());
}

TEST(MovingAverageTest, KeepsTheNewestOutcomesInTheLowBits) {
  MovingAverage avg;
  EXPECT_EQ(avg.PercentSuccess(), 0);
  for (int i = 0; i < 40; ++i) avg.AddSample(true);
  EXPECT_EQ(avg.samples, 31u);
  EXPECT_EQ(avg.PercentSuccess(), 100);
  avg.AddSample(false);
  EXPECT_EQ(avg.val, 0xFFFFFFFEu);
  EXPECT_EQ(avg.PercentSuccess(), 96);
  for (int i = 0; i < 16; ++i) avg.AddSample(false);
  EXPECT_EQ(avg.PercentSuccess(), 46);  // 15 of 32
}

TEST(TickerTest, StringListsSubscribersSortedWithTheirState) {
  FakeTicker f;
  std::shared_ptr<Subscriber> b = f.ticker->Subscribe("b");
  std::shared_ptr<Subscriber> a = f.ticker->Subscribe("a");
  std::shared_ptr<Subscriber> a2 = f.ticker->DrySubscribe("a!");  // '!' sorts before '('
  EXPECT_EQ(f.ticker->String(),
            "polytick.ticker{subscribers:{a!(chClosed:true),a(chClosed:false),"
            "b(chClosed:false)}, stopChClosed:false, finishChClosed:false, dropped:0}");
  a2->Unsubscribe();
  f.ticker->Stop();
  EXPECT_EQ(a->C().Receive(), std::nullopt);  // closed by the ending delivery loop
  EXPECT_EQ(b->C().Receive(), std::nullopt);
  EXPECT_EQ(f.ticker->String(),
            "polytick.ticker{subscribers:{a(chClosed:true),b(chClosed:true)}, "
            "stopChClosed:true, finishChClosed:false, dropped:0}");
  a->Unsubscribe();
  b->Unsubscribe();
  EXPECT_EQ(f.ticker->String(),
            "polytick.ticker{subscribers:{}, stopChClosed:true, finishChClosed:true, dropped:0}");
}

TEST(TickerTest, StopBeforeTheFirstTickClosesTheQueuesWithoutDelivering) {
  FakeClock clock(kStart + absl::Milliseconds(500));
  clock.HoldStart();
  std::unique_ptr<Ticker> ticker = New(absl::Seconds(1), absl::Seconds(1), clock);
  std::shared_ptr<Subscriber> sub = ticker->Subscribe("s");
  sub->C();
  ticker->Stop();
  clock.ReleaseStart();
  EXPECT_EQ(sub->C().Receive(), std::nullopt);
  EXPECT_FALSE(clock.Tick());
}

// Stop wakes the ticker from its alignment wait.
TEST(TickerTest, StopEndsTheAlignmentWait) {
  std::unique_ptr<Ticker> ticker = New(absl::Hours(1), absl::ZeroDuration());
  std::shared_ptr<Subscriber> sub = ticker->Subscribe("s");
  sub->C();
  ticker->Stop();
  EXPECT_EQ(sub->C().Receive(), std::nullopt);
}

// The real clock with a short period: ticks keep coming in order, and Stop ends the queue.
TEST(TickerTest, RealClockTicksUntilStopped) {
  std::unique_ptr<Ticker> ticker = New(absl::Milliseconds(5), absl::ZeroDuration());
  std::shared_ptr<Subscriber> sub = ticker->Subscribe("snapshotter");
  chan::Queue<absl::Time>& ch = sub->C();
  std::optional<absl::Time> prev = ch.Receive();
  ASSERT_TRUE(prev.has_value());
  for (int i = 0; i < 3; ++i) {
    std::optional<absl::Time> t = ch.Receive();
    ASSERT_TRUE(t.has_value());
    EXPECT_GT(*t, *prev);
    prev = t;
  }
  ticker->Stop();
  while (ch.Receive().has_value()) {
  }
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace rz::polytick
