#include "agent/lifecycle/listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "absl/strings/str_cat.h"
#include "core/testing/capture_logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/testing/captured_log.h"
#include "platform/fd.h"

namespace rz::lifecycle {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ListenersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "rz_listeners_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A UDP socket bound to a free port of 127.0.0.1, held by the test.
  std::string TakenUdpAddress() {
    taken_ = platform::UniqueFd(socket(AF_INET, SOCK_DGRAM, 0));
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

TEST_F(ListenersTest, AStreamSocketThatCannotBeMadeIsLoggedAndSkipped) {
  testing::CapturedLog log(6);
  const std::string path = dir_ + "/missing/agg.gob";  // its directory does not exist
  auto ls = CreateListeners({"127.0.0.1:0", "", path}, listener_log_);
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0]->task_name, "ReceiveMessages");
  std::vector<std::string> warnings = log.At(log::LogLevel::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr(path));
  EXPECT_TRUE(ls[0]->server->Close().ok());
}

using ListenersDeathTest = ListenersTest;

TEST_F(ListenersDeathTest, StartUpErrorsEndTheProcessWithExitCodeOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string taken = TakenUdpAddress();
  EXPECT_EXIT(
      CreateListeners({taken, "", ""}, listener_log_), ::testing::ExitedWithCode(1),
      "\\[FATAL\\] pid\\[[0-9]+\\] listen udp 127\\.0\\.0\\.1:[0-9]+: bind: Address already in "
      "use\n");
  EXPECT_EXIT(CreateListeners({"127.0.0.1:0", taken, ""}, listener_log_),
              ::testing::ExitedWithCode(1), "\\[FATAL\\] .*: bind: Address already in use\n");
  EXPECT_EXIT(CreateListeners({"", "", "agg.gob"}, listener_log_), ::testing::ExitedWithCode(1),
              "binary UDS uri must start with / and end in .gob: agg.gob\n");
  EXPECT_EXIT(CreateListeners({"", "", ""}, listener_log_), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] no listening URIs\n");
}

}  // namespace
}  // namespace rz::lifecycle
