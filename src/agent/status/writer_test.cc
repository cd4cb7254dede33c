#include "agent/status/writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/testing/captured_log.h"

namespace rz::status {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const absl::Time kStart = absl::FromUnixSeconds(1700000000);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "rz_status_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Identity Id() const {
    return Identity{.name = "ro-zavizuvoda",
                    .host_id = 42,
                    .pid = 4321,
                    .version = "1.9.178",
                    .started = kStart - absl::Seconds(5)};
  }
  // Sources that read the fields below.
  Sources Counters() {
    return Sources{
        .observations = [this] { return observations_.load(); },
        .kernel_drops = [this] { return drops_.load(); },
        .backlog_units = [] { return int64_t{3}; },
        .backlog_limit = [] { return int64_t{5}; },
        .last_post = [] { return kStart - absl::Seconds(20); },
        .last_archive = [] { return absl::InfinitePast(); },
        .tasks =
            [] {
              return std::vector<checkin::AgentTaskStatus>{
                  {"sender", "OK", "", 1699999990},
                  {"accumulate", "Warn", "slow", 1699999999},
              };
            },
    };
  }

  std::string dir_;
  std::atomic<uint64_t> observations_{0};
  std::atomic<uint64_t> drops_{0};
  FakeClock clock_{kStart};
};

TEST_F(WriterTest, RatesAreTakenOverTheLastMinute) {
  Writer w(dir_, Id(), Counters(), clock_);
  // {seconds since the first sample, observations per second during the second before it,
  //  drops in that second, window, rate, drops in the window}
  struct Step {
    int at;
    uint64_t per_second;
    uint64_t drops;
    int64_t window;
    double rate;
    uint64_t drops_window;
  };
  const Step steps[] = {
      {0, 0, 0, 0, 0, 0},         // nothing to compare with yet
      {1, 100, 0, 1, 100, 0},     //
      {30, 100, 2, 30, 100, 2},   // less than a minute up: the rate over what there is
      {60, 100, 0, 60, 100, 2},   //
      {61, 100, 0, 60, 100, 2},   // the window slides: the first second's 100 drop out
      {90, 400, 0, 60, 245, 0},   // 31 s at 100 and 29 s at 400
      {150, 400, 5, 60, 400, 5},  //
      {151, 0, 0, 60, 400 - 400 / 60.0, 5},
  };
  int at = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    // One sample per second, as the writer's thread takes them.
    for (; at < s.at; ++at) {
      clock_.Advance(absl::Seconds(1));
      observations_ += s.per_second;
      if (at + 1 == s.at) drops_ += s.drops;
      if (at + 1 < s.at) (void)w.Sample();
    }
    const Record r = w.Sample();
    EXPECT_EQ(r.rate_window_sec, s.window);
    EXPECT_NEAR(r.obs_per_sec, s.rate, 1e-9);
    EXPECT_EQ(r.kernel_drops_window, s.drops_window);
    EXPECT_EQ(r.observations, observations_.load());
    EXPECT_EQ(r.kernel_drops, drops_.load());
    EXPECT_EQ(r.updated, absl::ToUnixSeconds(clock_.Now()));
  }

  // A clock set back forgets the samples ahead of it instead of showing a negative span.
  clock_.Set(clock_.Now() - absl::Minutes(5));
  const Record back = w.Sample();
  EXPECT_EQ(back.rate_window_sec, 0);
  EXPECT_EQ(back.obs_per_sec, 0);
}

TEST_F(WriterTest, WritesTheRecordAtomicallyReadableByTheGroup) {
  const mode_t old_mask = umask(077);  // a strict umask must not hide the record from the group
  Writer w(dir_, Id(), Counters(), clock_);
  observations_ = 7;
  drops_ = 2;
  absl::Status st = w.WriteOnce();
  umask(old_mask);
  ASSERT_TRUE(st.ok()) << st;

  EXPECT_EQ(w.path(), dir_ + "/ro-zavizuvoda_42.status");
  struct stat s;
  ASSERT_EQ(stat(w.path().c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::exists(w.path() + ".tmp"));

  absl::StatusOr<Record> r = DecodeRecord(ReadFile(w.path()));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->name, "ro-zavizuvoda");
  EXPECT_EQ(r->host_id, 42u);
  EXPECT_EQ(r->pid, 4321);
  EXPECT_EQ(r->version, "1.9.178");
  EXPECT_EQ(r->started, 1700000000 - 5);
  EXPECT_EQ(r->updated, 1700000000);
  EXPECT_EQ(r->observations, 7u);
  EXPECT_EQ(r->kernel_drops, 2u);
  EXPECT_EQ(r->backlog_units, 3);
  EXPECT_EQ(r->backlog_limit, 5);
  EXPECT_EQ(r->last_post, 1700000000 - 20);
  EXPECT_EQ(r->last_archive, 0);  // never
  // Sorted by name.
  EXPECT_EQ(r->tasks, (std::vector<checkin::AgentTaskStatus>{
                          {"accumulate", "Warn", "slow", 1699999999},
                          {"sender", "OK", "", 1699999990},
                      }));

  // A symbolic link planted as the temporary file is not followed.
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, w.path() + ".tmp");
  EXPECT_FALSE(w.WriteOnce().ok());
  EXPECT_EQ(ReadFile(victim), "keep");
}

TEST_F(WriterTest, AMissingRunDirectoryWarnsOnceAndTheRecordAppearsWithIt) {
  testing::CapturedLog log;
  const std::string run = dir_ + "/run";
  Writer w(run, Id(), Counters(), clock_);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(w.WriteOnce().ok());
  const auto warnings = log.Matching(log::LogLevel::kWarn, "status:");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr(run));
  EXPECT_THAT(warnings[0], HasSubstr("No such file or directory"));

  fs::create_directory(run);
  EXPECT_TRUE(w.WriteOnce().ok());
  EXPECT_TRUE(fs::exists(w.path()));
  EXPECT_EQ(log.Matching(log::LogLevel::kWarn, "status:").size(), 1u);
}

TEST_F(WriterTest, WritesOnceASecondUntilStopRemovesTheRecord) {
  Writer w(dir_, Id(), Counters(), clock_);
  w.Start();
  ASSERT_TRUE(clock_.Tick());  // the first record was written before the timer was waited on
  absl::StatusOr<Record> r = DecodeRecord(ReadFile(w.path()));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->updated, 1700000001);
  EXPECT_EQ(r->rate_window_sec, 1);

  w.Stop();
  EXPECT_FALSE(fs::exists(w.path()));
  EXPECT_TRUE(w.WriteOnce().ok());  // nothing more is written
  EXPECT_FALSE(fs::exists(w.path()));
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace rz::status
