#include "checkin/state.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "core/panic.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/testing/captured_log.h"

namespace rz::checkin {
namespace {

using rz::testing::CapturedLog;
using ::testing::ElementsAre;

constexpr int64_t kStart = 1700000000;

}  // namespace

void PrintTo(const AgentTaskStatus& t, std::ostream* os) {
  *os << "{" << t.name << ", " << t.status << ", \"" << t.event << "\", " << t.ts << "}";
}

namespace {

// The table entry of `name`; a default entry when there is none.
AgentTaskStatus Entry(const std::string& name) {
  for (const auto& e : TaskTable()) {
    if (e.name == name) return e;
  }
  return {};
}

TEST(Update, ExitedIsMappedByThePreviousStatus) {
  FakeClock clock(absl::FromUnixSeconds(kStart), FakeClock::kSleepWaitsForAdvance);
  struct Case {
    std::vector<std::string> previous;  // recorded in this order; none: a task never seen
    std::string status;
    std::string effective;
  };
  const std::vector<Case> cases = {
      {{}, "Exited", "ExitedOK"},
      {{"Started"}, "Exited", "ExitedOK"},
      {{"OK"}, "Exited", "ExitedOK"},
      {{"Started", "Exited"}, "Exited", "ExitedOK"},  // previous "ExitedOK"
      {{"Warn"}, "Exited", "ExitedWarn"},
      {{"Warn", "Exited"}, "Exited", "ExitedWarn"},  // previous "ExitedWarn"
      {{"Error"}, "Exited", "Exited"},
      {{"Timeout"}, "Exited", "Exited"},
      {{"Error", "Exited"}, "Exited", "Exited"},  // previous "Exited"
      // Only "Exited" is mapped; every other status is kept as given.
      {{"Warn"}, "OK", "OK"},
      {{"Timeout"}, "Warn", "Warn"},
      {{"OK", "Exited"}, "Error", "Error"},
      {{}, "Timeout", "Timeout"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "update-" + std::to_string(n++);
    for (const std::string& p : c.previous) Update(name, p, "before", clock);
    clock.Advance(absl::Seconds(1));
    EXPECT_EQ(Update(name, c.status, "ev", clock), c.effective)
        << ::testing::PrintToString(c.previous) << " -> " << c.status;
    EXPECT_EQ(Entry(name),
              (AgentTaskStatus{name, c.effective, "ev", static_cast<uint32_t>(kStart + n)}));
  }
}

TEST(Update, TaskTableJson) {
  std::string s;
  json::Writer w(&s);
  WriteJson(w, AgentTaskStatus{"sender", "Error", "0123abcd", 1700000000});
  EXPECT_EQ(s, R"({"name":"sender","status":"Error","event":"0123abcd","ts":1700000000})");
}

TEST(State, ReportsAndExitReachTheTable) {
  FakeClock clock(absl::FromUnixSeconds(kStart), FakeClock::kSleepWaitsForAdvance);
  struct Case {
    std::string name;
    std::function<void(State&)> before_exit;
    std::string after_exit;
  };
  const std::vector<Case> cases = {
      {"exit-after-started", [](State&) {}, "ExitedOK"},
      {"exit-after-ok", [](State& s) { s.CondOk(true); }, "ExitedOK"},
      {"exit-after-warn", [](State& s) { s.Warn("slow"); }, "ExitedWarn"},
      {"exit-after-unfinished", [](State& s) { s.Unfinished("half"); }, "ExitedWarn"},
      {"exit-after-error", [](State& s) { s.Error("abc"); }, "Exited"},
      {"exit-after-condok-false", [](State& s) { s.CondOk(false); }, "Exited"},
  };
  for (const Case& c : cases) {
    auto st = StartWithTimeout(c.name, absl::ZeroDuration(), clock);
    EXPECT_EQ(st->Name(), c.name);
    EXPECT_EQ(Entry(c.name).status, "Started");
    c.before_exit(*st);
    st->Exit();
    EXPECT_EQ(Entry(c.name).status, c.after_exit) << c.name;
    EXPECT_EQ(st->Get(), c.after_exit);
  }
  // A state without time-out has no watcher: nothing ever sleeps.
  EXPECT_TRUE(clock.sleeps().empty());

  auto st = StartWithTimeout("events-texts", absl::ZeroDuration(), clock);
  st->Error("0123abcd");
  EXPECT_EQ(Entry("events-texts"),
            (AgentTaskStatus{"events-texts", "Error", "0123abcd", static_cast<uint32_t>(kStart)}));
  st->Ok();
  EXPECT_EQ(Entry("events-texts").event, "");
}

TEST(State, ReportAfterExitStopsTheTask) {
  auto st = StartWithTimeout("sender", absl::Seconds(180));
  st->Exit();
  try {
    st->Ok();
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.message(), "checkin OK for exited sender");
  }
  EXPECT_THROW(st->Exit(), Failure);
  EXPECT_EQ(Entry("sender").status, "ExitedOK");
}

TEST(State, ExitWhileAFailureUnwindsRecordsErrorThenExited) {
  auto st = StartWithTimeout("unwinding", absl::ZeroDuration());
  std::vector<std::string> seen;
  st->Subscribe([&seen](const std::string& s) { seen.push_back(s); });
  st->Warn("first");
  auto body = [&] {
    ExitGuard guard(*st);
    Panic("boom");
  };
  EXPECT_THROW(body(), Failure);
  EXPECT_THAT(seen, ElementsAre("Warn", "Error", "Exited"));
  EXPECT_EQ(Entry("unwinding").status, "Exited");

  // A normal way out through the guard records only "Exited".
  auto quiet = StartWithTimeout("guarded", absl::ZeroDuration());
  quiet->Warn("w");
  { ExitGuard guard(*quiet); }
  EXPECT_EQ(Entry("guarded").status, "ExitedWarn");
}

class Watcher : public ::testing::Test {
 protected:
  FakeClock clock_{absl::FromUnixSeconds(kStart), FakeClock::kSleepWaitsForAdvance};
  CapturedLog log_{6};

  std::vector<std::string> Warnings() {
    return log_.Matching(log::LogLevel::kWarn, "checkin timeout for");
  }
};

TEST_F(Watcher, SilentTaskTimesOutOnceAndWarnsOncePerMinute) {
  auto st = StartWithTimeout("accumulate", absl::Seconds(10), clock_);
  std::vector<std::string> seen;
  st->Subscribe([&seen](const std::string& s) { seen.push_back(s); });
  EXPECT_THAT(log_.Matching(log::LogLevel::kDebug), ElementsAre("checkin start for accumulate"));
  ASSERT_TRUE(clock_.AwaitSleepers(1));

  // A report 3 s in moves the deadline: the watcher wakes at 10 s, finds 7 s of silence and
  // sleeps exactly the 3 s left.
  clock_.Advance(absl::Seconds(3));
  st->Ok();
  clock_.Advance(absl::Seconds(7));
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  EXPECT_THAT(clock_.sleeps(), ElementsAre(absl::Seconds(10), absl::Seconds(3)));
  EXPECT_EQ(Entry("accumulate").status, "OK");
  EXPECT_TRUE(Warnings().empty());

  clock_.Advance(absl::Seconds(3));  // 13 s: 10 s of silence
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  EXPECT_EQ(Entry("accumulate"),
            (AgentTaskStatus{"accumulate", "Timeout", "", static_cast<uint32_t>(kStart + 13)}));
  EXPECT_THAT(Warnings(), ElementsAre("checkin timeout for accumulate"));
  EXPECT_THAT(seen, ElementsAre("OK", "Timeout"));

  // Wake-ups every 10 s while the silence lasts: "Timeout" is not written again, the warning
  // comes again only a minute after the first.
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(absl::Seconds(10));
    ASSERT_TRUE(clock_.AwaitSleepers(1));
  }
  EXPECT_EQ(Warnings().size(), 1u);  // 63 s
  EXPECT_EQ(Entry("accumulate").ts, static_cast<uint32_t>(kStart + 13));
  clock_.Advance(absl::Seconds(10));  // 73 s
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  EXPECT_EQ(Warnings().size(), 2u);
  EXPECT_THAT(seen, ElementsAre("OK", "Timeout"));
  EXPECT_EQ(clock_.sleeps().back(), absl::Seconds(10));

  // The task resumes: "OK" again, and a later silence is a new "Timeout".
  clock_.Advance(absl::Seconds(4));  // 77 s
  st->Ok();
  EXPECT_EQ(Entry("accumulate").status, "OK");
  clock_.Advance(absl::Seconds(6));  // 83 s: woken after 6 s of silence
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  EXPECT_EQ(Entry("accumulate").status, "OK");
  EXPECT_EQ(clock_.sleeps().back(), absl::Seconds(4));
  clock_.Advance(absl::Seconds(4));  // 87 s
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  EXPECT_EQ(Entry("accumulate"),
            (AgentTaskStatus{"accumulate", "Timeout", "", static_cast<uint32_t>(kStart + 87)}));
  EXPECT_THAT(seen, ElementsAre("OK", "Timeout", "OK", "Timeout"));
  EXPECT_EQ(Warnings().size(), 2u);  // 14 s after the last warning

  // Exit after a time-out is "Exited"; the watcher ends at once.
  st->Exit();
  EXPECT_TRUE(clock_.AwaitSleepers(0));
  EXPECT_EQ(Entry("accumulate").status, "Exited");
}

TEST_F(Watcher, DestroyingAStateStopsItsWatcher) {
  auto st = StartWithTimeout("dropped", absl::Seconds(180), clock_);
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  st.reset();
  EXPECT_TRUE(clock_.AwaitSleepers(0));
  EXPECT_EQ(Entry("dropped").status, "Started");
}

}  // namespace
}  // namespace rz::checkin
