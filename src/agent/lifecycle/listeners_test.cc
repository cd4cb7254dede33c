/*
 * Runs CreateListeners and RunListener against real sockets, with stream sockets placed in a
 * temporary directory made for each test. The creation tests compare the returned listeners with
 * the warnings in a captured log, and the death tests match the exit code and stderr of a child
 * process. The restart test wraps a real UDP server so that its first receive loop panics, uses
 * the task runner's logger as a hook between the two runs, and then reads the task statuses from
 * the check-in bodies recorded by a local API.
 */
#include "agent/lifecycle/listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "checkin/checkin.h"
#include "checkin/state.h"
#include "checkin/testing/api_fixture.h"
#include "core/panic.h"
#include "core/testing/capture_logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/testing/captured_log.h"
#include "nlohmann/json.hpp"
#include "platform/fd.h"

namespace rz::lifecycle {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ListenersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place, so the template has to be a mutable
    // string; afterwards it holds the name of the created directory.
    std::string templ = ::testing::TempDir() + "rz_listeners_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A UDP socket bound to a free port of 127.0.0.1, held by the test.
  std::string TakenUdpAddress() {
    // Kept in the fixture rather than in a local: closing the descriptor on return would free the
    // port, and the address would no longer be taken.
    taken_ = platform::UniqueFd(socket(AF_INET, SOCK_DGRAM, 0));
    // Zero-initialized, so sin_port is 0 and the kernel picks the port; getsockname below reads
    // back which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(taken_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(getsockname(taken_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    return absl::StrCat("127.0.0.1:", ntohs(a.sin_port));
  }

  std::string dir_;
  platform::UniqueFd taken_;
  testing::CaptureLogger listener_log_;
};

TEST_F(ListenersTest, AllThreeAreMadeInOrder) {
  testing::CapturedLog log(6);
  // Port 0 lets the kernel choose, so the test cannot collide with a port already in use.
  auto ls = CreateListeners({"127.0.0.1:0", "127.0.0.1:0", dir_ + "/agg.gob"}, listener_log_);
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(ls[0]->task_name, "ReceiveMessages");
  EXPECT_TRUE(ls[0]->text);
  EXPECT_EQ(ls[1]->task_name, "ReceiveGobMessages");
  EXPECT_EQ(ls[2]->task_name, "ReceiveUnixGobMessages");
  EXPECT_EQ(ls[2]->server->Addr(), dir_ + "/agg.gob");
  EXPECT_TRUE(log.At(log::LogLevel::kWarn).empty());
  for (auto& l : ls) EXPECT_TRUE(l->server->Close().ok());
}

TEST_F(ListenersTest, AListenerOtherHostsCanReachIsLogged) {
  testing::CapturedLog log(6);
  // Every address of the host for the text listener, the IPv6 wildcard for the other.
  auto ls = CreateListeners({"0.0.0.0:0", ":0", ""}, listener_log_);
  // The empty third address makes no listener, hence two and not three.
  ASSERT_EQ(ls.size(), 2u);
  // ElementsAre fixes both the number and the order of the warnings. The expected text takes its
  // address from Addr(), since the port is known only after the bind.
  EXPECT_THAT(log.At(log::LogLevel::kWarn),
              ElementsAre(absl::StrCat("aggr-uri listens on ", ls[0]->server->Addr(),
                                       ", which is not a loopback address: other hosts can send it "
                                       "observations"),
                          absl::StrCat("aggr-bin-uri listens on ", ls[1]->server->Addr(),
                                       ", which is not a loopback address: other hosts can send it "
                                       "observations")));
  EXPECT_THAT(ls[0]->server->Addr(), ::testing::StartsWith("0.0.0.0:"));
  for (auto& l : ls) EXPECT_TRUE(l->server->Close().ok());
}

TEST_F(ListenersTest, AStreamSocketThatCannotBeMadeIsLoggedAndSkipped) {
  testing::CapturedLog log(6);
  const std::string path = dir_ + "/missing/agg.gob";  // its directory does not exist
  auto ls = CreateListeners({"127.0.0.1:0", "", path}, listener_log_);
  // The second address is empty and the third fails, so the text listener alone remains: a failed
  // stream socket does not end the process, unlike the UDP bind errors in the death test below.
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0]->task_name, "ReceiveMessages");
  std::vector<std::string> warnings = log.At(log::LogLevel::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr(path));
  EXPECT_TRUE(ls[0]->server->Close().ok());
}

// A listener whose first receive loop fails; the loops after it are the real listener's.
class FailsOnce final : public ingest::Server {
 public:
  explicit FailsOnce(std::unique_ptr<ingest::Server> real) : real_(std::move(real)) {}
  absl::Status SetReadBufferSize(int bytes) override { return real_->SetReadBufferSize(bytes); }
  absl::Status ReceiveMessages(ingest::BatchQueue& out, Logger* log) override {
    // exchange returns the old value: the first call sees false and panics, and later calls see
    // true and go to the real server. The flag is already set when the panic leaves, so the
    // restart cannot fail again.
    if (!failed_.exchange(true)) Panic("injected listener failure");
    return real_->ReceiveMessages(out, log);
  }
  absl::Status ReceiveGobMessages(ingest::BatchQueue& out, Logger* log) override {
    return real_->ReceiveGobMessages(out, log);
  }
  absl::Status Close() override { return real_->Close(); }
  std::string Addr() const override { return real_->Addr(); }

 private:
  std::unique_ptr<ingest::Server> real_;
  std::atomic<bool> failed_{false};
};

// The task runner's logger: it is called after a failed run of the body has ended and
// before the next one starts, and checks in right then.
class CheckInOnFailure final : public Logger {
 public:
  void Output(std::string message) override {
    // Other messages send nothing. The test expects exactly two check-ins, one from here and one
    // it sends itself.
    if (message.find("[robustly]") != std::string::npos) checkin::Send(42);
  }
};

// The status of `task` in the task table of a check-in body.
std::string StatusIn(const std::string& checkin_body, const std::string& task) {
  const nlohmann::json body = nlohmann::json::parse(checkin_body);
  for (const auto& t : body["tasks"]) {
    if (t["name"] == task) return t["status"];
  }
  // A missing task yields a value that no expected status equals, so the comparison fails with a
  // readable message.
  return "(absent)";
}

TEST_F(ListenersTest, AFailedListenerShowsItsFailureThenItsRestartInTheCheckIns) {
  auto api = checkin::testing::LocalApi::Start();
  ASSERT_NE(api, nullptr);
  checkin::Setup("ro-zavizuvoda", "1.9.178", "# Built abc", api->client());
  // The socket is bound here, before the task thread exists, so Addr() is already usable and a
  // datagram that arrives during the failed run can wait in the socket's buffer.
  auto real = ingest::NewServer("udp", "127.0.0.1:0");
  ASSERT_TRUE(real.ok()) << real.status();
  Listener l;
  l.server = std::make_unique<FailsOnce>(std::move(*real));
  l.task_name = "ReceiveMessages";
  l.text = true;
  ingest::BatchQueue batches(16);
  CheckInOnFailure on_failure;
  robustly::RunOptions run_options;
  run_options.Logger = &on_failure;
  // The thread borrows these locals by reference, so they must outlive it; the join below comes
  // before they go out of scope.
  std::thread task([&] { RunListener(l, batches, listener_log_, run_options); });

  // The restarted listener receives.
  auto hp = l.server->Addr();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.substr(hp.rfind(':') + 1))));
  const std::string line = "42 a.b 12.5 g\n";
  ASSERT_EQ(sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(line.size()));
  close(fd);
  // Blocks until a batch arrives, which proves that the second receive loop is running. Only then
  // does the next check-in have to show "Started".
  std::optional<telemetry::ObservationBatch> batch = batches.Receive();
  ASSERT_TRUE(batch.has_value());
  checkin::Send(42);  // the next check-in

  // Closing the server ends the receive loop and lets RunListener return; without it the join
  // would wait forever.
  ASSERT_TRUE(l.server->Close().ok());
  task.join();
  EXPECT_TRUE(l.exited.Fired());

  std::vector<std::string> bodies;
  for (const auto& r : api->stand_in().Requests()) {
    if (r.path.ends_with("/checkin")) bodies.push_back(r.body);
  }
  ASSERT_EQ(bodies.size(), 2u);
  // "Exited", not "ExitedOK": the failed run recorded "Error" on its way out.
  EXPECT_EQ(StatusIn(bodies[0], "ReceiveMessages"), "Exited");
  EXPECT_EQ(StatusIn(bodies[1], "ReceiveMessages"), "Started");
  // The last run ended when the listener was closed.
  for (const auto& t : checkin::TaskTable()) {
    if (t.name == "ReceiveMessages") {
      EXPECT_EQ(t.status, "ExitedOK");
    }
  }
}

using ListenersDeathTest = ListenersTest;

TEST_F(ListenersDeathTest, StartUpErrorsEndTheProcessWithExitCodeOne) {
  // This style re-executes the test binary for the child, which runs the fixture and
  // TakenUdpAddress again. The child may therefore get another port than the parent, so the
  // pattern accepts any digits there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string taken = TakenUdpAddress();
  EXPECT_EXIT(
      CreateListeners({taken, "", ""}, listener_log_), ::testing::ExitedWithCode(1),
      "\\[FATAL\\] pid\\[[0-9]+\\] listen udp 127\\.0\\.0\\.1:[0-9]+: bind: Address already in "
      "use\n");
  // The text listener gets a free port, so the failure comes from the binary one.
  EXPECT_EXIT(CreateListeners({"127.0.0.1:0", taken, ""}, listener_log_),
              ::testing::ExitedWithCode(1), "\\[FATAL\\] .*: bind: Address already in use\n");
  // The suffix is right but the path is relative, which is enough to refuse it.
  EXPECT_EXIT(CreateListeners({"", "", "agg.gob"}, listener_log_), ::testing::ExitedWithCode(1),
              "binary UDS uri must start with / and end in .gob: agg.gob\n");
  EXPECT_EXIT(CreateListeners({"", "", ""}, listener_log_), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] no listening URIs\n");
}

}  // namespace
}  // namespace rz::lifecycle
