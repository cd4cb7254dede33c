#include "checkin/checkin.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "checkin/state.h"
#include "checkin/testing/api_fixture.h"
#include "core/fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/testing/captured_log.h"
#include "nlohmann/json.hpp"

namespace rz::checkin {
namespace {

using rz::testing::CapturedLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LocalApi;
using ::testing::StartsWith;

constexpr int64_t kStart = 1700000000;  // 2023-11-14 22:13:20 UTC
constexpr char kBuildLine[] =
    "# Built 2024-01-01 with GNU 12.2.0 for Linux x86_64 from git "
    "0123456789abcdef0123456789abcdef01234567";

// The last space decides: at the front it counts as none, at the end it leaves an empty word.
TEST(Revision, LastWordOfTheBuildVersionLine) {
  EXPECT_EQ(RevisionOf(kBuildLine), "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(RevisionOf("a b c"), "c");
  EXPECT_EQ(RevisionOf("nospace"), "");
  EXPECT_EQ(RevisionOf(" onlyleading"), "");
  EXPECT_EQ(RevisionOf("trailing "), "");
  EXPECT_EQ(RevisionOf(""), "");
}

// The task entry of `name` in a check-in body; null when absent.
nlohmann::json TaskIn(const nlohmann::json& body, const std::string& name) {
  for (const auto& t : body["tasks"]) {
    if (t["name"] == name) return t;
  }
  // Indexing this null with a key gives null again, so a missing task fails the comparison instead
  // of throwing.
  return nullptr;
}

class Checkin : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = LocalApi::Start();
    ASSERT_NE(api_, nullptr);
    checkin::Setup("ro-zavizuvoda", "1.9.178", kBuildLine, api_->client(), clock_);
  }
  // Lets go of the client (and its idle connections) before the stand-in stops.
  void TearDown() override { checkin::Setup("", "", "", nullptr); }

  // The bodies of the check-ins received so far, parsed.
  std::vector<nlohmann::json> Checkins() {
    std::vector<nlohmann::json> out;
    for (const auto& r : api_->stand_in().Requests()) {
      if (r.path == "/api/v2/hosts/5/agents/ro-zavizuvoda/checkin") {
        out.push_back(nlohmann::json::parse(r.body));
      }
    }
    return out;
  }

  FakeClock clock_{absl::FromUnixSeconds(kStart), FakeClock::kSleepWaitsForAdvance};
  CapturedLog log_{6};
  std::unique_ptr<LocalApi> api_;
};

TEST_F(Checkin, BodyCarriesTheRecordAndTheTaskTable) {
  auto sender = StartWithTimeout("sender", absl::Seconds(10), clock_);
  auto events = StartWithTimeout("sendEvents", absl::ZeroDuration(), clock_);
  // The sender's time-out must be asleep on the clock before it moves; otherwise its 10 s could
  // begin after the advance.
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  events->Warn("slow");
  clock_.Advance(absl::Seconds(7));
  Send(5);

  auto bodies = Checkins();
  ASSERT_EQ(bodies.size(), 1u);
  const nlohmann::json& b = bodies[0];
  std::vector<std::string> keys;
  // nlohmann::json sorts object keys, so the parsed body shows which keys exist but not their
  // order; that takes the raw text further down.
  for (const auto& [k, v] : b.items()) keys.push_back(k);
  EXPECT_THAT(keys,
              ::testing::UnorderedElementsAre("pid", "version", "started", "sha", "ts", "tasks"));
  EXPECT_EQ(b["pid"], getpid());
  EXPECT_EQ(b["version"], "1.9.178");
  EXPECT_EQ(b["started"], kStart);
  EXPECT_EQ(b["sha"], "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(b["ts"], kStart + 7);
  // The task's ts is still its start time, though the body was sent 7 s later. Those 7 s are short
  // of the 10 s time-out, so the status is still "Started".
  EXPECT_EQ(TaskIn(b, "sender"),
            nlohmann::json::parse(R"({"name":"sender","status":"Started","event":"","ts":)" +
                                  std::to_string(kStart) + "}"));
  EXPECT_EQ(TaskIn(b, "sendEvents")["status"], "Warn");
  EXPECT_EQ(TaskIn(b, "sendEvents")["event"], "slow");
  // The stand-in received the body in the record's key order.
  EXPECT_THAT(api_->stand_in().Requests()[0].body,
              StartsWith(R"({"pid":)" + std::to_string(getpid()) + R"(,"version":"1.9.178",)"));
  EXPECT_THAT(log_.Matching(log::LogLevel::kInfo, "checkin"), ElementsAre("checkin OK"));

  // Silent for its 10 s time-out: the next check-in shows "Timeout"; after a report, "OK".
  clock_.Advance(absl::Seconds(3));
  // 7 s and 3 s make up the 10 s. Waiting for a sleeper again keeps Send from reading the table
  // before the time-out has been handled.
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  Send(5);
  EXPECT_EQ(TaskIn(Checkins().back(), "sender")["status"], "Timeout");
  sender->Ok();
  Send(5);
  EXPECT_EQ(TaskIn(Checkins().back(), "sender")["status"], "OK");
  sender->Exit();
  events->Exit();
  // Exited tasks stay in the table, and the last state before Exit decides the text: OK gives
  // "ExitedOK", Warn gives "ExitedWarn".
  Send(5);
  EXPECT_EQ(TaskIn(Checkins().back(), "sender")["status"], "ExitedOK");
  EXPECT_EQ(TaskIn(Checkins().back(), "sendEvents")["status"], "ExitedWarn");
}

TEST_F(Checkin, FailedCheckinsAreLogged) {
  api_->stand_in().Enqueue({.status = 204});
  api_->stand_in().Enqueue({.status = 202});
  api_->stand_in().Enqueue({.status = 500, .body = "oops"});
  Send(5);
  Send(5);
  Send(5);
  // The code appears twice because it is logged by itself and the status text begins with it
  // again: 204, then "204 No Content".
  EXPECT_THAT(log_.Matching(log::LogLevel::kInfo, "checkin"),
              ElementsAre("checkin failed with http status 204 204 No Content",
                          "checkin failed with http status 202 202 Accepted"));
  auto warns = log_.Matching(log::LogLevel::kWarn, "checkin");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], StartsWith("checkin failed: HTTP Status Code: 500"));
  EXPECT_EQ(Checkins().size(), 3u);  // no retry
}

TEST_F(Checkin, UnreachableApiIsAWarning) {
  // A port that nothing listens on.
  api::SetApiUri("https://127.0.0.1:" + std::to_string(api::testing::FreePort()) + "/api");
  Send(5);
  auto warns = log_.Matching(log::LogLevel::kWarn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], StartsWith("checkin failed: "));
}

TEST_F(Checkin, LoopChecksInAtOnceThenOncePerMinute) {
  chan::Queue<absl::Time> ticks(1);
  CheckinLoop loop("token", 5, ticks);
  // The seed: bytes 4..7, big-endian, of MD5("token:5") = e16974f5 b46fce68 bd82212d 07a5bd0b.
  EXPECT_EQ(loop.seed(), 0xb46fce68u) << std::hex << loop.seed();

  EXPECT_TRUE(loop.OnTick(clock_.Now()));  // the first tick checks in at once
  const ts::Ts next = loop.next();
  // Ceil(60) of kStart is 1700000040, so the next time must lie below 1700000100.
  EXPECT_GT(next.seconds(), kStart);
  EXPECT_LT(next.seconds(), ts::Ts(kStart).Ceil(60).seconds() + 60);
  EXPECT_EQ(next, ts::Ts(kStart).Ceil(60).RandomlyWithin(60, {loop.seed()}));
  EXPECT_THAT(log_.Matching(log::LogLevel::kDebug, "Go again"),
              ElementsAre("\tCheckin done! Go again at " +
                          FormatTimeText(next.Time(), absl::UTCTimeZone())));

  // Clock and tick move together, since OnTick compares the tick but works out the next time from
  // the clock.
  for (uint32_t s = kStart + 1; s < next.seconds(); ++s) {
    clock_.Set(absl::FromUnixSeconds(s));
    EXPECT_FALSE(loop.OnTick(absl::FromUnixSeconds(s))) << s;
  }
  EXPECT_EQ(Checkins().size(), 1u);
  clock_.Set(next.Time());
  EXPECT_TRUE(loop.OnTick(next.Time()));
  EXPECT_EQ(Checkins().size(), 2u);
  EXPECT_EQ(Checkins().back()["ts"], next.seconds());
  EXPECT_EQ(loop.next(), next.Ceil(60).RandomlyWithin(60, {loop.seed()}));
  EXPECT_GT(loop.next(), next.Ceil(60).Sub(1));
}

TEST_F(Checkin, SendLoopRunsUntilTheTickQueueCloses) {
  // Room for both ticks lets one thread fill and close the queue first; the loop still gets the
  // queued ticks before it sees the end.
  chan::Queue<absl::Time> ticks(2);
  ticks.Send(clock_.Now());
  ticks.Send(clock_.Now() + absl::Seconds(1));  // before the next time: ignored
  ticks.Close();
  SendLoop("token", 5, ticks);
  EXPECT_EQ(Checkins().size(), 1u);
}

TEST_F(Checkin, StartupAndShutdownEvents) {
  SendStartupEvent(*api_->client(), 5, "ro-zavizuvoda", "1.9.178", clock_);
  SendShutdownEvent(*api_->client(), 5,
                    "ro-zavizuvoda 1.9.178 stopped: signal received (interrupt)", clock_);
  auto reqs = api_->stand_in().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v2/events");
  }
  auto start = nlohmann::json::parse(reqs[0].body);
  // The uuid is random, so it is read back and put into the expected body, which is otherwise
  // compared byte for byte, key order included.
  const std::string uuid = start["uuid"];
  EXPECT_EQ(uuid.size(), 32u);
  EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(reqs[0].body,
            R"({"start":1700000000,"uuid":")" + uuid +
                R"(","host":5,"type":"Agent Startup","group":"system","metric":"","duration":0,)"
                R"("level":"info","score":0,"digest":"0",)"
                R"("message":"ro-zavizuvoda starting version 1.9.178","meta":""})");
  auto stop = nlohmann::json::parse(reqs[1].body);
  EXPECT_EQ(stop["type"], "Agent Shutdown");
  EXPECT_EQ(stop["level"], "info");
  EXPECT_EQ(stop["message"], "ro-zavizuvoda 1.9.178 stopped: signal received (interrupt)");
  EXPECT_EQ(stop["host"], 5);
  EXPECT_EQ(stop["start"], kStart);
  EXPECT_NE(stop["uuid"], uuid);
  // Just two lines: a shutdown event that went through logs nothing after "sending shutdown
  // event".
  EXPECT_THAT(log_.Matching(log::LogLevel::kInfo),
              ElementsAre("sent agent startup event to API", "sending shutdown event"));
}

TEST_F(Checkin, FailedEventsAreLoggedOnce) {
  api_->stand_in().SetDefault({.status = 503});
  SendStartupEvent(*api_->client(), 5, "ro-zavizuvoda", "1.9.178", clock_);
  SendShutdownEvent(*api_->client(), 5, "bye", clock_);
  auto info = log_.Matching(log::LogLevel::kInfo);
  // One line for the start-up event and two for the shutdown event, which logs before it sends.
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0], "could not send agent startup event to API");
  EXPECT_EQ(info[1], "sending shutdown event");
  EXPECT_THAT(info[2], StartsWith("could not send shutdown event: HTTP Status Code: 503"));
  // One request per event shows that neither was sent again.
  EXPECT_EQ(api_->stand_in().RequestCount(), 2u);
}

}  // namespace
}  // namespace rz::checkin
