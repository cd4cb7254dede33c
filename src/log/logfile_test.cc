/*
 * Runs the rotating writer on real files in a temporary directory, with a fake clock that decides
 * the stamps in the backup names. A typical test opens a writer with a limit of a few bytes,
 * writes short lines and compares the directory's names and contents with what the rotations
 * should leave. Backups of an earlier run are simulated by creating files under such names
 * beforehand. Failing renames come from a file system that passes the other calls on to the real
 * one.
 */
#include "log/logfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/fake_clock.h"

namespace rz::logfile {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The real file system, with a rename that can be made to fail.
class FlakyRenameFileSystem : public FileSystem {
 public:
  absl::StatusOr<std::unique_ptr<File>> OpenAppend(const std::string& path) override {
    return RealFileSystem().OpenAppend(path);
  }
  absl::StatusOr<int64_t> Size(const std::string& path) override {
    return RealFileSystem().Size(path);
  }
  absl::Status Rename(const std::string& from, const std::string& to) override {
    // Counted before the failure check, so refused attempts are included.
    ++renames;
    if (fail_rename) return absl::PermissionDeniedError("rename " + from + " " + to + ": denied");
    return RealFileSystem().Rename(from, to);
  }
  absl::Status Remove(const std::string& path) override { return RealFileSystem().Remove(path); }
  absl::StatusOr<std::vector<std::string>> List(const std::string& dir) override {
    return RealFileSystem().List(dir);
  }

  bool fail_rename = false;
  int renames = 0;
};

class LogFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place and needs a writable array for that.
    char tmpl[] = "/tmp/rz_logfile_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    live_ = dir_ + "/ro-zavizuvoda.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A null `fs` makes the writer use the real file system. If the open fails, the test is marked
  // as failed and null comes back.
  std::unique_ptr<Writer> Open(Options opts, FileSystem* fs = nullptr) {
    absl::StatusOr<std::unique_ptr<Writer>> w = Writer::New(live_, opts, fs, &clock_);
    EXPECT_TRUE(w.ok()) << w.status();
    return w.ok() ? *std::move(w) : nullptr;
  }

  // Backup names hold only hour and minute; the seconds let a test rotate several times within one
  // minute.
  void At(int hour, int minute, int second = 0) {
    clock_.Set(
        absl::FromCivil(absl::CivilSecond(2024, 3, 15, hour, minute, second), absl::UTCTimeZone()));
  }

  // Names in the directory other than the live file.
  std::vector<std::string> Others() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name != "ro-zavizuvoda.log") out.push_back(name);
    }
    // directory_iterator gives no fixed order, and the tests compare the list element by element.
    std::sort(out.begin(), out.end());
    return out;
  }

  // A missing file reads as empty text, so a comparison with real content fails for an absent file
  // too.
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void Touch(const std::string& name, const std::string& content = "old\n") {
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // when Touch returns.
    std::ofstream(dir_ + "/" + name) << content;
  }

  // A failed ASSERT here leaves only this helper; the calling test runs on with its next
  // statement.
  static void MustWrite(Writer& w, std::string_view data) {
    absl::StatusOr<size_t> n = w.Write(data);
    ASSERT_TRUE(n.ok()) << n.status();
    EXPECT_EQ(*n, data.size());
  }

  std::string dir_;
  std::string live_;
  // Tests that do not move the clock rotate in this minute, which is why their expected names end
  // in 1342.
  FakeClock clock_{absl::FromUnixSeconds(1710510120)};  // 2024-03-15 13:42 UTC
};

// From the second write on, 8 bytes on disk plus 8 new ones pass the limit of 10. A backup is
// named after the moment it is pushed out, not after its content: "ddddddd" is written at 13:42:59
// but lands under 1343.
TEST_F(LogFileWriterTest, RotationsInOneMinuteGetSequenceNumbers) {
  std::unique_ptr<Writer> w = Open({.max_size = 10, .max_backups = 0});
  At(13, 42, 1);
  MustWrite(*w, "aaaaaaa\n");  // 8 bytes, fits
  MustWrite(*w, "bbbbbbb\n");  // 16 > 10: rotates
  At(13, 42, 30);
  MustWrite(*w, "ccccccc\n");
  At(13, 42, 59);
  MustWrite(*w, "ddddddd\n");
  At(13, 43, 0);
  MustWrite(*w, "eeeeeee\n");
  EXPECT_THAT(Others(),
              ElementsAre("ro-zavizuvoda.log.20240315.1342", "ro-zavizuvoda.log.20240315.1342.1",
                          "ro-zavizuvoda.log.20240315.1342.2", "ro-zavizuvoda.log.20240315.1343"));
  EXPECT_EQ(Read("ro-zavizuvoda.log.20240315.1342"), "aaaaaaa\n");
  EXPECT_EQ(Read("ro-zavizuvoda.log.20240315.1342.1"), "bbbbbbb\n");
  EXPECT_EQ(Read("ro-zavizuvoda.log.20240315.1342.2"), "ccccccc\n");
  EXPECT_EQ(Read("ro-zavizuvoda.log.20240315.1343"), "ddddddd\n");
  EXPECT_EQ(Read("ro-zavizuvoda.log"), "eeeeeee\n");
  EXPECT_THAT(w->Backups(),
              ElementsAre(BackupInfo{"20240315.1343", 0}, BackupInfo{"20240315.1342", 2},
                          BackupInfo{"20240315.1342", 1}, BackupInfo{"20240315.1342", 0}));
}

TEST_F(LogFileWriterTest, SizeCheckCountsTheWholeWriteAndNeverSplitsIt) {
  std::unique_ptr<Writer> w = Open({.max_size = 10, .max_backups = 0});
  MustWrite(*w, "0123456789");  // exactly max_size: no rotation
  EXPECT_THAT(Others(), ElementsAre());
  // 10 bytes on disk plus 34 pass the limit. The old file moves away and the long write goes whole
  // into the empty new one.
  MustWrite(*w, "this one is longer than the limit\n");
  EXPECT_THAT(Others(), ElementsAre("ro-zavizuvoda.log.20240315.1342"));
  EXPECT_EQ(Read("ro-zavizuvoda.log"), "this one is longer than the limit\n");
  // Even one byte rotates now, since the live file alone is already past the limit with its 34
  // bytes.
  MustWrite(*w, "x");
  EXPECT_EQ(Read("ro-zavizuvoda.log.20240315.1342.1"), "this one is longer than the limit\n");
  EXPECT_EQ(Read("ro-zavizuvoda.log"), "x");
}

// The write has 30 bytes against a limit of 10, but the live file is still empty. A rotation would
// show up as an additional, empty backup.
TEST_F(LogFileWriterTest, AnEmptyLiveFileIsNotRotated) {
  std::unique_ptr<Writer> w = Open({.max_size = 10, .max_backups = 2});
  Touch("ro-zavizuvoda.log.20240315.1200", "keep me\n");
  MustWrite(*w, "a write larger than the limit\n");
  EXPECT_THAT(Others(), ElementsAre("ro-zavizuvoda.log.20240315.1200"));
  EXPECT_EQ(Read("ro-zavizuvoda.log"), "a write larger than the limit\n");
}

// A limit of 2 leaves room for one old backup beside the new one. Among the three, 1341.1 is the
// newest because its index 1 ranks above the plain 1341; the other two are deleted.
TEST_F(LogFileWriterTest, MaxBackupsDeletesAllButTheNewestBeforeRotating) {
  Touch("ro-zavizuvoda.log.20240315.1340");
  Touch("ro-zavizuvoda.log.20240315.1341");
  Touch("ro-zavizuvoda.log.20240315.1341.1", "newest\n");
  std::unique_ptr<Writer> w = Open({.max_size = 5, .max_backups = 2});
  // 5 bytes reach the limit without passing it; the next 5 make 10 and rotate.
  MustWrite(*w, "live\n");
  MustWrite(*w, "next\n");
  EXPECT_THAT(Others(),
              ElementsAre("ro-zavizuvoda.log.20240315.1341.1", "ro-zavizuvoda.log.20240315.1342"));
  EXPECT_EQ(Read("ro-zavizuvoda.log.20240315.1341.1"), "newest\n");
  EXPECT_EQ(Read("ro-zavizuvoda.log.20240315.1342"), "live\n");
}

// A new writer remembers no backup and takes the newest one from the disk. Its stamp is that of
// the current minute, so 3 is followed by 4, and the free lower numbers are not filled in.
TEST_F(LogFileWriterTest, FirstRotationContinuesTheSequenceOnDisk) {
  Touch("ro-zavizuvoda.log.20240315.1342.3", "earlier run\n");
  std::unique_ptr<Writer> w = Open({.max_size = 5, .max_backups = 0});
  MustWrite(*w, "live\n");
  MustWrite(*w, "next\n");
  EXPECT_THAT(Others(), ElementsAre("ro-zavizuvoda.log.20240315.1342.3",
                                    "ro-zavizuvoda.log.20240315.1342.4"));
  EXPECT_EQ(Read("ro-zavizuvoda.log.20240315.1342.3"), "earlier run\n");
}

TEST_F(LogFileWriterTest, NamesThatAreNotBackupsAreNeitherCountedNorDeleted) {
  // Near misses: a letter, nothing or letters mixed with digits as index, no dot before the extra
  // text, the stamp's dot one place too early, no stamp at all, and two other live names.
  const std::vector<std::string> strangers = {
      "ro-zavizuvoda.log.20240315.1340.x",
      "ro-zavizuvoda.log.20240315.1340.",
      "ro-zavizuvoda.log.20240315.1340extra",
      "ro-zavizuvoda.log.2024031.513400",
      "ro-zavizuvoda.log.old",
      "ro-zavizuvoda.logx.20240315.1340",
      "other.log.20240315.1340",
      "ro-zavizuvoda.log.20240315.1340.1a",
  };
  for (const std::string& s : strangers) Touch(s);
  Touch("ro-zavizuvoda.log.20240315.1339");
  std::unique_ptr<Writer> w = Open({.max_size = 5, .max_backups = 1});
  EXPECT_THAT(w->Backups(), ElementsAre(BackupInfo{"20240315.1339", 0}));
  MustWrite(*w, "live\n");
  // A limit of 1 keeps no old backup, so 1339 is deleted while every stranger must survive.
  MustWrite(*w, "next\n");
  std::vector<std::string> want = strangers;
  want.push_back("ro-zavizuvoda.log.20240315.1342");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Others(), want);
}

TEST_F(LogFileWriterTest, LiveFileRemovedFromOutsideIsRecreatedWithoutRotation) {
  std::unique_ptr<Writer> w = Open({.max_size = 20, .max_backups = 0});
  MustWrite(*w, "before\n");
  std::filesystem::remove(live_);
  MustWrite(*w, "after removal\n");  // 7 + 14 would exceed 20 had the old file counted
  EXPECT_THAT(Others(), ElementsAre());
  EXPECT_EQ(Read("ro-zavizuvoda.log"), "after removal\n");

  // To the writer a rename from outside looks like a removal: nothing is left at the path. The old
  // descriptor still points to moved.log, so it has to be given up, or the next line would land
  // there.
  std::filesystem::rename(live_, dir_ + "/moved.log");
  MustWrite(*w, "after move\n");
  EXPECT_EQ(Read("ro-zavizuvoda.log"), "after move\n");
  EXPECT_EQ(Read("moved.log"), "after removal\n");
}

// 100 lines of 18 bytes stay together in one file, and without a rotation the backup limit has no
// effect.
TEST_F(LogFileWriterTest, MaxSizeZeroNeverRotates) {
  std::unique_ptr<Writer> w = Open({.max_size = 0, .max_backups = 1});
  std::string all;
  for (int i = 0; i < 100; ++i) {
    MustWrite(*w, "some line of text\n");
    all += "some line of text\n";
  }
  EXPECT_THAT(Others(), ElementsAre());
  EXPECT_EQ(Read("ro-zavizuvoda.log"), all);
}

TEST_F(LogFileWriterTest, FailedRenameKeepsTheLiveFileGrowingAndRetries) {
  FlakyRenameFileSystem fs;
  fs.fail_rename = true;
  std::unique_ptr<Writer> w = Open({.max_size = 5, .max_backups = 0}, &fs);
  // 4 bytes fit into 5. The second write would make 8 and the third 8 + 6 = 14, so each of these
  // two attempts one rename.
  MustWrite(*w, "one\n");
  MustWrite(*w, "two\n");
  MustWrite(*w, "three\n");
  EXPECT_EQ(fs.renames, 2);  // every write past the limit tries again
  EXPECT_THAT(Others(), ElementsAre());
  EXPECT_EQ(Read("ro-zavizuvoda.log"), "one\ntwo\nthree\n");

  fs.fail_rename = false;
  MustWrite(*w, "four\n");
  EXPECT_EQ(fs.renames, 3);
  // The failed attempts used up .1342 and .1342.1 of this minute.
  EXPECT_THAT(Others(), ElementsAre("ro-zavizuvoda.log.20240315.1342.2"));
  // The backup holds all three lines, because the failed rotations reopened the same file and
  // appended to it.
  EXPECT_EQ(Read("ro-zavizuvoda.log.20240315.1342.2"), "one\ntwo\nthree\n");
  EXPECT_EQ(Read("ro-zavizuvoda.log"), "four\n");
}

TEST_F(LogFileWriterTest, ExistingBackupIsNotReplaced) {
  std::unique_ptr<Writer> w = Open({.max_size = 5, .max_backups = 0});
  MustWrite(*w, "live\n");
  MustWrite(*w, "next\n");  // rotates to .1342
  // The clock steps back a minute; .1341 is free, then the next minute .1342 is taken.
  At(13, 41);
  // The stamp differs from the remembered 1342, so index 0 is used and "next" moves to the free
  // name 1341.
  MustWrite(*w, "more\n");
  At(13, 42);
  // Now 1341 is remembered, so 1342 is tried again with index 0. That name exists, the rename is
  // refused, and this line is appended behind "more".
  MustWrite(*w, "last\n");
  EXPECT_EQ(Read("ro-zavizuvoda.log.20240315.1342"), "live\n");
  EXPECT_EQ(Read("ro-zavizuvoda.log.20240315.1341"), "next\n");
  EXPECT_EQ(Read("ro-zavizuvoda.log"), "more\nlast\n");
}

TEST_F(LogFileWriterTest, NewCreatesTheFileWith0640AndReportsOpenErrors) {
  std::unique_ptr<Writer> w = Open({});
  EXPECT_TRUE(std::filesystem::exists(live_));
  // Holds under a umask such as 022, which takes nothing away from 0640.
  EXPECT_EQ(std::filesystem::status(live_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);

  // The first open happens inside New, so a missing directory yields the error with the path in it
  // and no writer.
  absl::StatusOr<std::unique_ptr<Writer>> bad = Writer::New(dir_ + "/no/such/dir.log", {});
  EXPECT_EQ(bad.status().code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(std::string(bad.status().message()), ::testing::HasSubstr("no/such/dir.log"));
}

TEST_F(LogFileWriterTest, WriteFailsWhileTheFileCannotBeOpened) {
  std::unique_ptr<Writer> w = Open({});
  // Closed first, so that the next Write has to open the path again.
  ASSERT_TRUE(w->Close().ok());
  std::filesystem::remove(live_);
  // A directory cannot be opened for writing, whatever rights the test runs with.
  std::filesystem::create_directory(live_);  // a directory where the file should be
  EXPECT_FALSE(w->Write("lost\n").ok());
  std::filesystem::remove(live_);
  // A failed open leaves the writer without a file but usable. It tries again here, and the text
  // of the failed write is not kept for later.
  MustWrite(*w, "kept\n");
  EXPECT_EQ(Read("ro-zavizuvoda.log"), "kept\n");
}

TEST_F(LogFileWriterTest, CloseThenWriteReopens) {
  std::unique_ptr<Writer> w = Open({});
  MustWrite(*w, "a\n");
  EXPECT_TRUE(w->Close().ok());
  // The second Close finds no open file and reports that.
  EXPECT_EQ(w->Close().code(), absl::StatusCode::kInvalidArgument);
  // Reopening appends to the existing file, so the first line is still there.
  MustWrite(*w, "b\n");
  EXPECT_EQ(Read("ro-zavizuvoda.log"), "a\nb\n");
}

}  // namespace
}  // namespace rz::logfile
