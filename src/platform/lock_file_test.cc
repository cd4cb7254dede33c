#include "platform/lock_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "gtest/gtest.h"
#include "platform/signals.h"

namespace rz::platform {
namespace {

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "rz_lock_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(LockFileTest, SecondLockOnTheSameFileIsRefusedUntilTheFirstIsClosed) {
  const std::string lock_dir = dir_ + "/a/b";
  const mode_t mask = umask(0);
  umask(mask);
  ASSERT_TRUE(MakeDirs(lock_dir, 0755).ok());
  ASSERT_TRUE(MakeDirs(lock_dir, 0755).ok());  // existing is fine
  struct stat st;
  ASSERT_EQ(stat(lock_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  const std::string path = lock_dir + "/ro-zavizuvoda_42";
  absl::StatusOr<int> first = OpenLockFile(path);
  ASSERT_TRUE(first.ok()) << first.status();
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400 & ~mask);
  ASSERT_TRUE(LockFileNoBlock(*first).ok());

  absl::StatusOr<int> second = OpenLockFile(path);  // an existing read-only file opens
  ASSERT_TRUE(second.ok()) << second.status();
  absl::Status refused = LockFileNoBlock(*second);
  EXPECT_EQ(refused.message(), "Cannot lock file");

  absl::StatusOr<int> other = OpenLockFile(lock_dir + "/ro-zavizuvoda_43");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(LockFileNoBlock(*other).ok());

  close(*first);
  EXPECT_TRUE(LockFileNoBlock(*second).ok());
  close(*second);
  close(*other);
  EXPECT_TRUE(std::filesystem::exists(path));  // never deleted
}

TEST_F(LockFileTest, DirectoryErrorsNameThePath) {
  const std::string file = dir_ + "/plain";
  ASSERT_TRUE(OpenLockFile(file).ok());
  absl::Status st = MakeDirs(file + "/sub", 0755);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find(file), std::string::npos) << st;
  EXPECT_FALSE(OpenLockFile(dir_ + "/missing/x").ok());
}

TEST(SignalsTest, TerminationSignalsAreDeliveredInsteadOfEndingTheProcess) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> got;
  ASSERT_TRUE(NotifyTerminationSignals([&](int sig) {
                std::lock_guard<std::mutex> l(mu);
                got.push_back(sig);
                cv.notify_all();
              }).ok());
  EXPECT_FALSE(NotifyTerminationSignals([](int) {}).ok());
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_EQ(raise(SIGINT), 0);
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() == 2; }));
  EXPECT_EQ(got, (std::vector<int>{SIGTERM, SIGINT}));
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(64), "signal 64");
}

}  // namespace
}  // namespace rz::platform
