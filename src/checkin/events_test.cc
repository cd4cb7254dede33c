#include "checkin/events.h"

#include <string>
#include <thread>
#include <vector>

#include "checkin/testing/api_fixture.h"
#include "core/panic.h"
#include "core/polytick/fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/testing/captured_log.h"
#include "nlohmann/json.hpp"

namespace rz::checkin {
namespace {

using api::Event;
using api::testing::RecordedRequest;
using api::testing::Reply;
using checkin::testing::LocalApi;
using rz::testing::CapturedLog;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr int64_t kStart = 1700000000;

Event Plain(std::string type, std::string message) {
  Event e;
  e.start = kStart;
  e.uuid = api::Rand();
  e.host = 5;
  e.type = std::move(type);
  e.level = "info";
  e.message = std::move(message);
  return e;
}

// A reporter with the agent's settings (the connectivity type throttled and durable, retried
// every 30 s, throttled to one an hour), driven one step at a time from the test's thread.
// Its durable task runs on its own thread with its retry ticker on a fake clock.
class Reporting : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = LocalApi::Start();
    ASSERT_NE(api_, nullptr);
    client_ = std::make_unique<ApiEventClient>(*api_->client());
    types_.RegisterThrottle(kConnectivityEventType);
    types_.RegisterDurable(kConnectivityEventType);
    types_.SetDurableEventRetryInterval(absl::Seconds(30));
  }
  void TearDown() override { reporter_.reset(); }

  Reporter& Start() {
    reporter_ = std::make_unique<Reporter>(*client_, events_, ticks_, absl::Hours(1), &finished_,
                                           types_, clock_);
    reporter_->Start();
    return *reporter_;
  }
  // Hands one event to the reporter and lets it handle it.
  void Give(Event e) {
    events_.Send(std::move(e));
    ASSERT_TRUE(reporter_->Step());
  }
  // One tick of the shared ticker, `after` past the start.
  void TickAt(absl::Duration after) {
    ticks_.Send(absl::FromUnixSeconds(kStart) + after);
    ASSERT_TRUE(reporter_->Step());
  }
  // The events the API received, in order.
  std::vector<nlohmann::json> Received() {
    std::vector<nlohmann::json> out;
    for (const RecordedRequest& r : api_->stand_in().Requests()) {
      if (r.path == "/api/v2/events") out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }
  std::vector<std::string> ReceivedUuids() {
    std::vector<std::string> out;
    for (const auto& e : Received()) out.push_back(e["uuid"]);
    return out;
  }
  bool WaitForEvents(size_t n) { return api_->stand_in().WaitForRequests(n, absl::Seconds(10)); }

  CapturedLog log_;
  std::unique_ptr<LocalApi> api_;
  std::unique_ptr<ApiEventClient> client_;
  EventTypes types_;
  polytick::FakeClock clock_{absl::FromUnixSeconds(kStart)};
  chan::Queue<Event> events_{10};
  chan::Queue<absl::Time> ticks_{1};
  chan::Signal finished_;
  std::unique_ptr<Reporter> reporter_;
};

TEST_F(Reporting, ConnectivityEventAsTheApiReceivesIt) {
  Event e = ConnectivityEvent(42, clock_);
  EXPECT_EQ(e.uuid.size(), 32u);
  EXPECT_NE(ConnectivityEvent(42, clock_).uuid, e.uuid);
  Start();
  Give(e);
  TickAt(absl::Seconds(1));
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(api_->stand_in().Requests()[0].body,
            R"({"start":1700000000,"uuid":")" + e.uuid +
                R"(","host":42,"type":"Intermittent Connectivity to Datacenter!",)"
                R"("group":"system","metric":"","duration":0,"level":"warn","score":0,)"
                R"("digest":"0","message":"Experiencing connection timeouts against API - )"
                R"(missing data may result.","meta":""})");
  reporter_->Finish();
  EXPECT_THAT(log_.Matching(log::LogLevel::kInfo),
              ElementsAre("created event " + e.uuid +
                          "/1700000000 (Intermittent Connectivity to Datacenter!)"));
}

TEST_F(Reporting, TwoEventsWithinASecondAreOneSendAtTheNextTick) {
  Start();
  Event first = ConnectivityEvent(5, clock_);
  Event second = ConnectivityEvent(5, clock_);
  Give(first);
  Give(second);
  EXPECT_EQ(api_->stand_in().RequestCount(), 0u);  // held until the tick
  TickAt(absl::Seconds(1));
  ASSERT_TRUE(WaitForEvents(1));
  reporter_->Finish();                                     // waits for the durable task
  EXPECT_THAT(ReceivedUuids(), ElementsAre(second.uuid));  // the newest is kept
}

TEST_F(Reporting, AtMostOnePerThrottleInterval) {
  Start();
  Event e1 = ConnectivityEvent(5, clock_);
  Give(e1);
  TickAt(absl::Seconds(1));  // sent: last sent at 1 s
  ASSERT_TRUE(WaitForEvents(1));

  Give(ConnectivityEvent(5, clock_));
  TickAt(absl::Minutes(30));  // 30 minutes after the last send: dropped
  Give(ConnectivityEvent(5, clock_));
  TickAt(absl::Hours(1) + absl::Seconds(1));  // exactly one hour: not more, dropped
  // A tick with nothing pending sends nothing and does not move the last send.
  TickAt(absl::Hours(1) + absl::Seconds(1));
  Event e4 = ConnectivityEvent(5, clock_);
  Give(e4);
  TickAt(absl::Hours(1) + absl::Seconds(2));  // more than an hour: goes out
  ASSERT_TRUE(WaitForEvents(2));
  reporter_->Finish();
  EXPECT_THAT(ReceivedUuids(), ElementsAre(e1.uuid, e4.uuid));
}

TEST_F(Reporting, RefusedDurableEventIsRetriedAndReplacedByANewerOne) {
  std::atomic<bool> accept{false};
  api_->stand_in().SetHandler([&accept](const RecordedRequest&) {
    return accept ? Reply{.status = 200} : Reply{.status = 503};
  });
  Start();
  Event e1 = ConnectivityEvent(5, clock_);
  Give(e1);
  TickAt(absl::Seconds(1));
  ASSERT_TRUE(WaitForEvents(1));  // refused
  const absl::Time refused_at = clock_.Now();
  ASSERT_TRUE(clock_.Tick());  // 30 s later: tried again, refused again
  ASSERT_TRUE(WaitForEvents(2));
  EXPECT_EQ(clock_.Now() - refused_at, absl::Seconds(30));

  // A newer failing event of the type replaces the one waiting: only it is retried.
  Event e2 = ConnectivityEvent(5, clock_);
  Give(e2);
  TickAt(absl::Hours(2));
  ASSERT_TRUE(WaitForEvents(3));
  ASSERT_TRUE(clock_.Tick());
  ASSERT_TRUE(WaitForEvents(4));
  accept = true;
  ASSERT_TRUE(clock_.Tick());
  ASSERT_TRUE(WaitForEvents(5));
  reporter_->Finish();
  EXPECT_THAT(ReceivedUuids(), ElementsAre(e1.uuid, e1.uuid, e2.uuid, e2.uuid, e2.uuid));
  auto warns = log_.Matching(log::LogLevel::kWarn);
  ASSERT_EQ(warns.size(), 4u);
  EXPECT_THAT(warns[0], StartsWith("error sending event to API: HTTP Status Code: 503"));
  EXPECT_THAT(log_.Matching(log::LogLevel::kInfo, "created event"),
              ElementsAre("created event " + e2.uuid + "/" + std::to_string(e2.start) + " (" +
                          std::string(kConnectivityEventType) + ")"));
}

TEST_F(Reporting, OtherEventsAreSentAtOnceAndOnlyLoggedOnFailure) {
  api_->stand_in().Enqueue({.status = 500});
  Start();
  Event lost = Plain("Something Else", "first");
  Give(lost);  // sent from the reporter's own thread, before Step returns
  EXPECT_EQ(api_->stand_in().RequestCount(), 1u);
  Event sent = Plain("Something Else", "second");
  Give(sent);
  EXPECT_EQ(api_->stand_in().RequestCount(), 2u);
  ASSERT_TRUE(clock_.Tick());  // the durable task has nothing to retry
  TickAt(absl::Hours(3));
  reporter_->Finish();
  EXPECT_THAT(ReceivedUuids(), ElementsAre(lost.uuid, sent.uuid));
  auto warns = log_.Matching(log::LogLevel::kWarn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], StartsWith("error sending event to API: HTTP Status Code: 500"));
}

TEST_F(Reporting, ClosingTheTickQueueSendsPendingEventsBeforeReturning) {
  types_.RegisterThrottle("Throttled Only");
  Start();
  Event durable = ConnectivityEvent(5, clock_);
  Event plain = Plain("Throttled Only", "x");
  Give(durable);
  Give(plain);
  ticks_.Close();
  EXPECT_FALSE(reporter_->Step());
  reporter_->Finish();  // the durable task has ended: what it was handed is sent
  EXPECT_TRUE(finished_.Fired());
  EXPECT_THAT(ReceivedUuids(), ::testing::UnorderedElementsAre(durable.uuid, plain.uuid));
}

TEST_F(Reporting, DurableTypeRegisteredAfterTheStartIsAProgrammingError) {
  EventTypes types;  // nothing durable at the start: no durable task
  Reporter r(*client_, events_, ticks_, absl::Hours(1), nullptr, types, clock_);
  r.Start();
  types.RegisterDurable("Late");
  events_.Send(Plain("Late", "x"));
  try {
    r.Step();
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.message(), "Event registered after ReportEvents");
  }
}

TEST_F(Reporting, RunEndsWhenTheTickQueueClosesAndFiresFinished) {
  std::thread task([&] {
    Reporter(*client_, events_, ticks_, absl::Hours(1), &finished_, types_, clock_).Run();
  });
  events_.Send(Plain("Something Else", "x"));
  ASSERT_TRUE(WaitForEvents(1));
  // The events queue closing only stops the reporter from reading it.
  events_.Close();
  ticks_.Send(absl::FromUnixSeconds(kStart));
  ticks_.Close();
  EXPECT_TRUE(finished_.WaitFor(std::chrono::seconds(10)));
  task.join();
}

}  // namespace
}  // namespace rz::checkin
