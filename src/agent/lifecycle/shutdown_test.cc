// The shutdown in-process, on a fake clock: the real listeners and the real shutdown event
// against the API stand-in; test threads play the tasks the cleanup waits for (the
// accumulation loop, the dispatcher and the sender), and each of them can be held to show
// the stage the final line names.
#include "agent/lifecycle/shutdown.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "agent/lifecycle/listeners.h"
#include "agent/lifecycle/slots.h"
#include "agent/options/options.h"
#include "checkin/testing/api_fixture.h"
#include "core/fake_clock.h"
#include "core/panic.h"
#include "core/testing/capture_logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/testing/captured_log.h"
#include "nlohmann/json.hpp"

namespace rz::lifecycle {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const absl::Time kStart = absl::FromUnixSeconds(1700000000);

// Waits (at most 10 s) until `f` holds.
template <typename F>
bool Eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// The final line for `signal` with `event` and `extra`.
std::string FinalLine(const std::string& signal, const std::string& event,
                      const std::string& extra) {
  return absl::StrCat(options::kName, " version ", options::ProgramVersion(), " exiting on ",
                      signal, " ", event, " ", extra);
}

// Which party the cleanup waits for in vain until the rig releases it.
enum class Hold { kNone, kText, kBinary, kStream, kSender, kDispatcher };

// One agent's worth of what the shutdown closes and waits for.
class Rig {
 public:
  Rig(const std::string& dir, std::shared_ptr<api::Client> client, Hold hold,
      std::function<void()> allow_second_processor = nullptr)
      : hold_(hold) {
    listeners_ = CreateListeners(
        {"127.0.0.1:0", "127.0.0.1:0", absl::StrCat(dir, "/agg", counter_++, ".gob")},
        listener_log_);
    ticker_ = polytick::New(absl::Seconds(1), absl::Seconds(1), ticker_clock_);
    auto accumulate = ticker_->DrySubscribe("accumulate");
    auto dispatcher = ticker_->DrySubscribe("dispatcher");

    CleanupParts parts{.batches = &batches_,
                       .close_dispatch = &close_dispatch_,
                       .sender_exited = &sender_exited_,
                       .ticker = ticker_.get()};
    for (auto& l : listeners_) parts.listeners.push_back({l->server.get(), l->stage, &l->exited});
    Identity id{.host_id = 5, .client = std::move(client)};
    ShutdownHooks hooks{
        .send_event = [id](const std::string& message) { return SendShutdownEvent(id, message); },
        .allow_second_processor = std::move(allow_second_processor)};
    if (!hooks.allow_second_processor) {
      hooks.allow_second_processor = [this] { processors_allowed_.Fire(); };
    }
    shutdown_ = std::make_unique<Shutdown>(std::move(parts), std::move(hooks), clock_);

    // The tasks of the pipeline, as far as the cleanup sees them.
    const Hold listener_holds[] = {Hold::kText, Hold::kBinary, Hold::kStream};
    for (size_t i = 0; i < listeners_.size(); ++i) {
      Listener* l = listeners_[i].get();
      if (hold_ == listener_holds[i]) {
        parties_.emplace_back([this, l] {
          release_.Wait();
          l->exited.Fire();
        });
      } else {
        parties_.emplace_back([this, l] { RunListener(*l, batches_, listener_log_, {}); });
      }
    }
    parties_.emplace_back([this, accumulate] {
      while (batches_.Receive()) {
      }
      bool all = true;
      for (auto& l : listeners_) all = all && l->exited.Fired();
      listeners_exited_at_batches_closed_ = all;
      accumulate->Unsubscribe();
      accumulate_done_.Fire();
    });
    parties_.emplace_back([this, dispatcher] {
      close_dispatch_.Wait();
      if (hold_ == Hold::kDispatcher) release_.Wait();
      dispatcher->Unsubscribe();
    });
    parties_.emplace_back([this] {
      close_dispatch_.Wait();
      batches_closed_at_close_dispatch_ = batches_.closed();
      accumulate_done_.Wait();
      if (hold_ == Hold::kSender) release_.Wait();
      ticker_running_at_sender_exit_ = !ticker_->Stopped();
      sender_exited_.Fire();
    });
  }

  // Lets everything end, also after a failed assertion: the held parties go on, the
  // clock passes the limit.
  ~Rig() {
    release_.Fire();
    for (auto& l : listeners_) (void)l->server->Close();
    batches_.Close();
    close_dispatch_.Fire();
    if (handler_.joinable()) {
      clock_.Advance(absl::Seconds(60));
      handler_.join();
    }
    for (std::thread& t : parties_) t.join();
    shutdown_.reset();
  }

  // Runs the handler for `sig` on a thread of its own.
  void Signal(int sig) {
    handler_ = std::thread([this, sig] {
      shutdown_->OnSignal(sig);
      handled_.Fire();
    });
  }
  // Runs the handler of the first signal of `signals` on a thread of its own.
  void HandleFirst(chan::Queue<int>& signals) {
    handler_ = std::thread([this, &signals] {
      shutdown_->HandleFirst(signals);
      handled_.Fire();
    });
  }
  // Waits for the handler to return.
  bool Handled() {
    const bool ok = handled_.WaitFor(std::chrono::seconds(10));
    if (ok) handler_.join();
    return ok;
  }
  // Whether the cleanup waits for what the held party would end.
  bool CleanupWaitsForHeldParty() {
    switch (hold_) {
      case Hold::kText:
      case Hold::kBinary:
      case Hold::kStream:
        return listeners_[static_cast<int>(hold_) - static_cast<int>(Hold::kText)]
                   ->exited.waiting() > 0;
      case Hold::kSender:
        return sender_exited_.waiting() > 0;
      case Hold::kDispatcher:
        return ticker_->FinishCh().waiting() > 0;
      case Hold::kNone:
        return false;
    }
    return false;
  }
  void Release() { release_.Fire(); }

  FakeClock clock_{kStart, FakeClock::kSleepWaitsForAdvance};
  FakeClock ticker_clock_{kStart};
  testing::CaptureLogger listener_log_;
  ingest::BatchQueue batches_{1024};
  chan::Signal close_dispatch_, sender_exited_, accumulate_done_, release_;
  chan::Signal processors_allowed_, handled_;
  std::unique_ptr<polytick::Ticker> ticker_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::unique_ptr<Shutdown> shutdown_;
  std::vector<std::thread> parties_;
  std::thread handler_;
  const Hold hold_;
  // What the parties saw, written before they end (read after the handler returned).
  std::atomic<bool> listeners_exited_at_batches_closed_{false};
  std::atomic<bool> batches_closed_at_close_dispatch_{false};
  std::atomic<bool> ticker_running_at_sender_exit_{false};
  static inline int counter_ = 0;
};

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "rz_shutdown_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    api_ = checkin::testing::LocalApi::Start();
    ASSERT_NE(api_, nullptr);
    api_->stand_in().SetHandler([this](const api::testing::RecordedRequest&) {
      if (hold_api_) {
        api_holds_.Fire();
        api_released_.Wait();
      }
      return api::testing::Reply{.status = api_status_, .body = "{}"};
    });
  }
  void TearDown() override {
    api_released_.Fire();
    std::filesystem::remove_all(dir_);
  }

  std::vector<api::testing::RecordedRequest> Events() const {
    std::vector<api::testing::RecordedRequest> out;
    for (auto& r : api_->stand_in().Requests()) {
      if (r.path.ends_with("/events")) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> FinalLines() const {
    std::vector<std::string> out;
    for (const std::string& l : log_.Matching(log::LogLevel::kInfo, " exiting on ")) {
      out.push_back(l);
    }
    return out;
  }

  testing::CapturedLog log_{6};
  std::string dir_;
  std::unique_ptr<checkin::testing::LocalApi> api_;
  bool hold_api_ = false;  // set before the first request
  int api_status_ = 200;
  chan::Signal api_holds_, api_released_;
};

TEST_F(ShutdownTest, CleanShutdownClosesInOrderAndEndsOnceBothAreDone) {
  Rig rig(dir_, api_->client(), Hold::kNone);
  rig.Signal(SIGINT);
  // The timer and the cleanup's pause sleep on the clock; nothing is closed during the
  // pause, and the second processor was allowed before it.
  ASSERT_TRUE(rig.clock_.AwaitSleepers(2));
  EXPECT_TRUE(rig.processors_allowed_.Fired());
  EXPECT_FALSE(rig.batches_.closed());
  for (auto& l : rig.listeners_) EXPECT_FALSE(l->exited.Fired());
  rig.clock_.Advance(kCleanupPause - absl::Milliseconds(1));
  ASSERT_TRUE(rig.clock_.AwaitSleepers(2));
  rig.clock_.Advance(absl::Milliseconds(1));

  ASSERT_TRUE(rig.Handled());
  EXPECT_THAT(FinalLines(), ElementsAre(FinalLine("interrupt", "[event:sent]", "[extra:clean]")));
  EXPECT_EQ(rig.clock_.Now(), kStart + kCleanupPause);  // the limit played no part
  EXPECT_TRUE(rig.listeners_exited_at_batches_closed_);
  EXPECT_TRUE(rig.batches_closed_at_close_dispatch_);
  EXPECT_TRUE(rig.ticker_running_at_sender_exit_);
  EXPECT_TRUE(rig.ticker_->FinishCh().Fired());

  std::vector<api::testing::RecordedRequest> events = Events();
  ASSERT_EQ(events.size(), 1u);
  nlohmann::json e = nlohmann::json::parse(events[0].body);
  EXPECT_EQ(e["type"], "Agent Shutdown");
  EXPECT_EQ(e["message"], absl::StrCat(options::kName, " ", options::ProgramVersion(),
                                       " stopped: signal received (interrupt)"));
  EXPECT_EQ(log_.Matching("sending shutdown event").size(), 1u);
}

TEST_F(ShutdownTest, TheLimitNamesTheStageTheCleanupWaitsFor) {
  struct Case {
    Hold hold;
    std::string stage;
  } cases[] = {
      {Hold::kText, "asExited"},
      {Hold::kBinary, "asGobExited"},
      {Hold::kStream, "asUnixGobExited"},
      {Hold::kSender, "senderExited"},
      // The ticker as it was before Stop, with the dispatcher still subscribed.
      {Hold::kDispatcher,
       "polytick.ticker{subscribers:{dispatcher(chClosed:true)}, stopChClosed:false, "
       "finishChClosed:false, dropped:0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    Rig rig(dir_, api_->client(), c.hold);
    rig.Signal(SIGTERM);
    ASSERT_TRUE(rig.clock_.AwaitSleepers(2));
    rig.clock_.Advance(kCleanupPause);
    ASSERT_TRUE(Eventually([&] { return rig.CleanupWaitsForHeldParty(); }));
    ASSERT_TRUE(rig.shutdown_->event_finished().WaitFor(std::chrono::seconds(10)));
    // Only the timer sleeps; one millisecond before the limit it still does.
    rig.clock_.Advance(kShutdownLimit - kCleanupPause - absl::Milliseconds(1));
    ASSERT_TRUE(rig.clock_.AwaitSleepers(1));
    EXPECT_FALSE(rig.handled_.Fired());
    rig.clock_.Advance(absl::Milliseconds(1));
    ASSERT_TRUE(rig.Handled());
    EXPECT_THAT(FinalLines().back(), FinalLine("terminated", "[event:sent]",
                                               absl::StrCat("[extra:timeout:", c.stage, "]")));
    rig.Release();
  }
  EXPECT_EQ(FinalLines().size(), std::size(cases));
}

TEST_F(ShutdownTest, AFailingCleanupIsLoggedAndNamedInTheFinalLine) {
  Rig rig(dir_, api_->client(), Hold::kNone, [] { Panic("injected cleanup failure"); });
  rig.Signal(SIGINT);
  ASSERT_TRUE(rig.Handled());
  EXPECT_THAT(FinalLines(), ElementsAre(FinalLine("interrupt", "[event:sent]", "[extra:panic]")));
  std::vector<std::string> panics = log_.Matching(log::LogLevel::kInfo, "EXIT CLEANUP PANIC: ");
  ASSERT_EQ(panics.size(), 1u);
  // The failure, then the stack trace of the Panic call.
  EXPECT_THAT(panics[0], StartsWith("EXIT CLEANUP PANIC: injected cleanup failure\n"));
  EXPECT_GT(panics[0].size(), std::string("EXIT CLEANUP PANIC: injected cleanup failure\n").size());
}

TEST_F(ShutdownTest, AnEventTheApiHoldsPastTheLimitEndsAsATimeout) {
  hold_api_ = true;
  Rig rig(dir_, api_->client(), Hold::kNone);
  absl::Cleanup release_api = [this] { api_released_.Fire(); };  // before the rig ends
  rig.Signal(SIGINT);
  ASSERT_TRUE(rig.clock_.AwaitSleepers(2));
  rig.clock_.Advance(kCleanupPause);
  ASSERT_TRUE(api_holds_.WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(rig.shutdown_->cleanup_finished().WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(rig.clock_.AwaitSleepers(1));  // the timer
  EXPECT_FALSE(rig.handled_.Fired());
  rig.clock_.Advance(kShutdownLimit - kCleanupPause);
  ASSERT_TRUE(rig.Handled());
  EXPECT_THAT(FinalLines(),
              ElementsAre(FinalLine("interrupt", "[event:timeout]", "[extra:clean]")));
}

TEST_F(ShutdownTest, ARefusedEventIsNotReportedAsSent) {
  api_status_ = 500;
  Rig rig(dir_, api_->client(), Hold::kNone);
  rig.Signal(SIGINT);
  ASSERT_TRUE(rig.clock_.AwaitSleepers(2));
  rig.clock_.Advance(kCleanupPause);
  // Both ended: the handler does not wait for the limit.
  ASSERT_TRUE(rig.Handled());
  EXPECT_THAT(FinalLines(),
              ElementsAre(FinalLine("interrupt", "[event:timeout]", "[extra:clean]")));
  EXPECT_EQ(log_.Matching(log::LogLevel::kInfo, "could not send shutdown event:").size(), 1u);
  EXPECT_EQ(rig.clock_.Now(), kStart + kCleanupPause);
}

// Real signals to this process; the only test of the binary that installs their delivery.
TEST_F(ShutdownTest, ASecondSignalDuringTheShutdownDoesNotShortenIt) {
  chan::Queue<int> signals(1);
  ASSERT_TRUE(DeliverTerminationSignals(signals).ok());
  Rig rig(dir_, api_->client(), Hold::kSender);
  rig.HandleFirst(signals);
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_TRUE(rig.clock_.AwaitSleepers(2));  // the first one is being handled
  rig.clock_.Advance(kCleanupPause);
  ASSERT_TRUE(Eventually([&] { return rig.CleanupWaitsForHeldParty(); }));

  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(Eventually([&] { return signals.size() == 1; }));  // waits, unhandled
  // The shutdown goes on: the timer still sleeps and nothing has ended.
  ASSERT_TRUE(rig.clock_.AwaitSleepers(1));
  EXPECT_FALSE(rig.handled_.Fired());
  EXPECT_TRUE(FinalLines().empty());

  rig.Release();
  ASSERT_TRUE(rig.Handled());
  EXPECT_THAT(FinalLines(), ElementsAre(FinalLine("interrupt", "[event:sent]", "[extra:clean]")));
  EXPECT_EQ(signals.size(), 1u);
}

}  // namespace
}  // namespace rz::lifecycle
