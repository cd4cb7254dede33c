/*
 * Runs the lock-file functions against real directories, links and FIFOs, and separately checks
 * the termination-signal callback. Each LockFileTest case works in its own temporary directory,
 * which SetUp creates and TearDown removes with whatever the case left in it. The first case
 * follows the normal path of making, opening, locking and locking again after a close; the others
 * cover refusals, and check that these leave no new file behind where one could have been created.
 */
#include "platform/lock_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "absl/strings/str_format.h"
#include "gtest/gtest.h"
#include "platform/signals.h"

namespace rz::platform {
namespace {

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so templ holds the real path afterwards.
    std::string templ = ::testing::TempDir() + "rz_lock_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(LockFileTest, SecondLockOnTheSameFileIsRefusedUntilTheFirstIsClosed) {
  const std::string lock_dir = dir_ + "/a/b";
  // umask() returns the old mask only when a new one is set, so it is set to 0 and put back at
  // once.
  const mode_t mask = umask(0);
  umask(mask);
  ASSERT_TRUE(MakeDirs(lock_dir, 0755).ok());
  ASSERT_TRUE(MakeDirs(lock_dir, 0755).ok());  // existing is fine
  struct stat st;
  ASSERT_EQ(stat(lock_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  const std::string path = lock_dir + "/ro-zavizuvoda_42";
  absl::StatusOr<int> first = OpenLockFile(lock_dir, "ro-zavizuvoda_42");
  ASSERT_TRUE(first.ok()) << first.status();
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400 & ~mask);
  ASSERT_TRUE(LockFileNoBlock(*first).ok());

  // A second open makes its own open file description, and flock conflicts between descriptions,
  // so one process can play both instances.
  absl::StatusOr<int> second =
      OpenLockFile(lock_dir, "ro-zavizuvoda_42");  // an existing read-only file opens
  ASSERT_TRUE(second.ok()) << second.status();
  absl::Status refused = LockFileNoBlock(*second);
  EXPECT_EQ(refused.message(), "Cannot lock file");

  absl::StatusOr<int> other = OpenLockFile(lock_dir, "ro-zavizuvoda_43");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(LockFileNoBlock(*other).ok());

  // This is the only descriptor of its description, so closing it drops the lock and second can
  // take it.
  close(*first);
  EXPECT_TRUE(LockFileNoBlock(*second).ok());
  close(*second);
  close(*other);
  EXPECT_TRUE(std::filesystem::exists(path));  // never deleted
}

TEST_F(LockFileTest, DirectoryErrorsNameThePath) {
  const std::string file = dir_ + "/plain";
  ASSERT_TRUE(OpenLockFile(dir_, "plain").ok());
  // MakeDirs meets the plain file as a prefix: mkdir gives EEXIST, stat shows it is no directory,
  // and the error names that prefix, not "/sub".
  absl::Status st = MakeDirs(file + "/sub", 0755);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find(file), std::string::npos) << st;
  EXPECT_FALSE(OpenLockFile(dir_ + "/missing", "x").ok());
}

TEST_F(LockFileTest, OnlyARegularFileInADirectoryNoOtherUserCanChangeIsOpened) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"link", dir_ + "/link is a symbolic link"},
      {"dangling", dir_ + "/dangling is a symbolic link"},  // not created through it
      {"fifo", dir_ + "/fifo is not a regular file"},       // and the open does not block
      {"sub", dir_ + "/sub is not a regular file"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<int> fd = OpenLockFile(dir_, c.name);
    EXPECT_FALSE(fd.ok()) << c.name;
    EXPECT_EQ(fd.status().message(), c.want);
  }
  // An open that followed "dangling" with O_CREAT would have made this file.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nowhere"));
  std::ifstream in(victim);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");

  // A directory other users may write.
  for (mode_t mode : {0777, 0775, 01777}) {
    // 0775 adds write permission for the group only, and 01777 has the sticky bit; either write
    // bit is enough to refuse.
    ASSERT_EQ(chmod(dir_.c_str(), mode), 0);
    absl::StatusOr<int> fd = OpenLockFile(dir_, "ro-zavizuvoda_42");
    EXPECT_FALSE(fd.ok()) << std::oct << mode;
    EXPECT_EQ(fd.status().message(),
              dir_ + absl::StrFormat(" can be written by other users (mode %04o)", mode));
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // The refusals came before openat, so none of them created the file.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ro-zavizuvoda_42"));
  absl::StatusOr<int> fd = OpenLockFile(dir_, "ro-zavizuvoda_42");
  ASSERT_TRUE(fd.ok()) << fd.status();
  close(*fd);
}

TEST_F(LockFileTest, ADirectoryOfAnotherUserIsRefused) {
  // Only root can give a directory away; root trusts only its own and root's.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  absl::StatusOr<int> fd = OpenLockFile(dir_, "ro-zavizuvoda_42");
  EXPECT_FALSE(fd.ok());
  EXPECT_EQ(fd.status().message(),
            dir_ + " is owned by uid 65534, not by this user (uid 0) or root");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ro-zavizuvoda_42"));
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
  // A second registration must fail, and the signals raised below must still reach the first
  // callback.
  EXPECT_FALSE(NotifyTerminationSignals([](int) {}).ok());
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_EQ(raise(SIGINT), 0);
  std::unique_lock<std::mutex> l(mu);
  // The predicate is tested before waiting, so signals delivered earlier count; the timeout turns
  // a lost one into a failure rather than a hang.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() == 2; }));
  EXPECT_EQ(got, (std::vector<int>{SIGTERM, SIGINT}));
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(64), "signal 64");
}

}  // namespace
}  // namespace rz::platform
