/*
 * Checks the log functions end to end by comparing finished lines with exact text. The base
 * fixture sets a fake clock in UTC and collects lines in memory, so date, tag and message can all
 * be predicted; a second fixture adds a temporary directory for lines that go to a real file or a
 * socket. Level, clock and destination are set through free functions and outlive a fixture, so
 * teardown has to put them back for the next test. Where a test needs another pid, a kill or an
 * exit, the log calls run in a child process.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/fake_clock.h"
#include "log/testing/captured_log.h"
#include "log/testing/child_run.h"

namespace rz::log {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A whole second, on which DateTimeFollowsTheClock relies: 999 ms later the printed second is the
// same, 1 ms more and it is the next.
const absl::Time kNow =
    absl::FromCivil(absl::CivilSecond(2024, 3, 15, 13, 42, 7), absl::UTCTimeZone());
// kNow as printed in UTC, closing blank included: 20 characters, the length that substr(0, 20)
// cuts off in the tests below.
constexpr char kPrefix[] = "2024/03/15 13:42:07 ";

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // UTC is passed so that the expected dates do not depend on the time zone of the machine.
    SetClock(&clock_, absl::UTCTimeZone());
    SetLevel(4);
  }
  // Runs before the members are destroyed, so the facility is given another clock while clock_
  // still exists.
  void TearDown() override {
    SetLevel(4);
    SetClock(nullptr);
    SetDestination(FdDestination(STDERR_FILENO));
  }

  // Asks getpid() at each call, so the text belongs to the process that runs it: "pid[42] " in
  // process 42.
  std::string Pid() { return absl::StrCat("pid[", getpid(), "] "); }

  rz::testing::CapturedLog captured_{4, rz::testing::CapturedLog::Form::kWhole};
  FakeClock clock_{kNow};
};

// At level 3 a line has only the level tag; at levels 4 and 6 the pid follows the tag. Debug lines
// are still hidden at 5 and appear at 6.
TEST_F(LogTest, LineFormsByLevel) {
  struct Case {
    int level;
    std::function<void()> call;
    std::string want;  // empty: nothing written
  };
  const std::string pid = Pid();
  // Warn puts a blank only between neighbours that are both not strings, so "a", 1, 2, "b", 2.5
  // gives a1 2b2.5. The ln forms put one between all operands.
  const Case cases[] = {
      {3, [] { Warnf("disk %s at %d%%", "full", 99); }, "[WARN] disk full at 99%\n"},
      {3, [] { Warnln("took", absl::Milliseconds(850.3), absl::InvalidArgumentError("bad")); },
       "[WARN] took 850.3ms bad\n"},
      {3, [] { Warn("a", 1, 2, "b", 2.5); }, "[WARN] a1 2b2.5\n"},
      {3, [] { Printf("hidden"); }, ""},
      {2, [] { Warnf("hidden"); }, ""},
      {0, [] { Warnln("hidden"); }, ""},
      {4, [] { Printf("x=%d %s", 5, "y"); }, "[INFO] " + pid + "x=5 y\n"},
      {4, [] { Printf("ends with a line end\n"); }, "[INFO] " + pid + "ends with a line end\n"},
      {4, [] { Println("a", 1, true); }, "[INFO] " + pid + "a 1 true\n"},
      {4, [] { Println(); }, "[INFO] " + pid + "\n"},
      {4, [] { Warnf("w %s", Quote("x")); }, "[WARN] " + pid + "w \"x\"\n"},
      {4, [] { Debugf("hidden"); }, ""},
      {5, [] { Debugln("hidden"); }, ""},
      {6, [] { Debugf("d %.2f", 1.0 / 3); }, "[DEBUG] " + pid + "d 0.33\n"},
      {6, [] { Debugln("d", std::string("e")); }, "[DEBUG] " + pid + "d e\n"},
  };
  for (const Case& c : cases) {
    // Without this the lines of earlier cases would pile up and ElementsAre would see them too.
    captured_.Clear();
    SetLevel(c.level);
    c.call();
    if (c.want.empty()) {
      EXPECT_THAT(captured_.Lines(), IsEmpty()) << "level " << c.level;
    } else {
      EXPECT_THAT(captured_.Lines(), ElementsAre(kPrefix + c.want)) << "level " << c.level;
    }
  }
}

// Guards against a pid kept from before the fork: the parent logs first, so a value stored then
// would show up in the child's line. The child's line comes back through child.log and must not
// turn up among the parent's captured lines.
TEST_F(LogTest, ForkedChildShowsItsOwnPid) {
  Printf("parent");  // the parent's pid is known from here on
  const rz::testing::ChildRun child = rz::testing::RunInChild([] { Printf("child"); });
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
  EXPECT_EQ(child.log, absl::StrCat(kPrefix, "[INFO] pid[", child.pid, "] child\n"));
  EXPECT_THAT(captured_.Lines(), ElementsAre(kPrefix + ("[INFO] " + Pid() + "parent\n")));
}

// A child that does not end in its time is killed; what it logged before is kept.
TEST_F(LogTest, AChildPastItsTimeLimitIsKilled) {
  const rz::testing::ChildRun child = rz::testing::RunInChild(
      [] {
        Printf("waiting");
        // Returns only after a caught signal, so the child does not end by itself and the 200 ms
        // limit has to end it.
        pause();
      },
      {.limit = std::chrono::milliseconds(200)});
  // Two separate facts: timed_out is what the helper reports, the signal in the status is how the
  // kernel says the child ended.
  EXPECT_TRUE(child.timed_out);
  ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
  EXPECT_EQ(WTERMSIG(child.status), SIGKILL);
  EXPECT_EQ(child.log, absl::StrCat(kPrefix, "[INFO] pid[", child.pid, "] waiting\n"));
}

TEST_F(LogTest, DestinationSeesTheLineLevel) {
  SetLevel(6);
  Warnf("w");
  Printf("i");
  Debugf("d");
  // Plain lines carry no tag, yet they reach the destination with a level: kInfo.
  LineLogger().Printf("plain");
  // An assertion, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(captured_.Levels().size(), 4u);
  EXPECT_EQ(captured_.Levels()[0], LogLevel::kWarn);
  EXPECT_EQ(captured_.Levels()[1], LogLevel::kInfo);
  EXPECT_EQ(captured_.Levels()[2], LogLevel::kDebug);
  EXPECT_EQ(captured_.Levels()[3], LogLevel::kInfo);
}

// Values below 0 act as 0, values above 7 as 7. GetLevel() gives kDebug for 6 and for 7, so only
// the location in the written line tells these two apart.
TEST_F(LogTest, SetLevelClampsAndSourceIsDebugWithLocations) {
  struct Case {
    int set;
    LogLevel want;
    bool source;
  };
  const Case cases[] = {
      {-1, LogLevel::kDisabled, false}, {0, LogLevel::kDisabled, false},
      {3, LogLevel::kWarn, false},      {6, LogLevel::kDebug, false},
      {7, LogLevel::kDebug, true},      {9, LogLevel::kDebug, true},
      {100, LogLevel::kDebug, true},
  };
  for (const Case& c : cases) {
    captured_.Clear();
    SetLevel(c.set);
    EXPECT_EQ(GetLevel(), c.want) << c.set;
    // Holds the number of the next line, so the Printf must stay directly below.
    const int line = __LINE__ + 1;
    Printf("m");
    if (c.want < LogLevel::kInfo) {
      EXPECT_THAT(captured_.Lines(), IsEmpty()) << c.set;
      continue;
    }
    // The location stands between the date and the tag: date, "log_test.cc:N: ", then "[INFO]".
    const std::string where = c.source ? absl::StrCat("log_test.cc:", line, ": ") : "";
    EXPECT_THAT(captured_.Lines(), ElementsAre(kPrefix + where + "[INFO] " + Pid() + "m\n"))
        << c.set;
  }
}

TEST_F(LogTest, SourceLocationOfEveryKindOfOperation) {
  SetLevel(7);
  // The five calls below must stay on consecutive lines right after this one: call i is expected
  // at line + 1 + i.
  const int line = __LINE__;
  Printf("f");
  Println("ln", 1);
  Warn("w");
  Debugln();
  Logger().Warnf("lw %d", 1);
  const std::vector<std::string> got = captured_.Lines();
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    // The closing ": [" ends the match after the number, so 21 cannot pass for 210, and shows that
    // the tag comes next.
    EXPECT_THAT(got[i],
                ::testing::StartsWith(absl::StrCat(kPrefix, "log_test.cc:", line + 1 + i, ": [")))
        << got[i];
  }
}

// SOURCE is the name of the value 7, although GetLevel() reports kDebug when 7 is set. A value
// without a name, such as 12, comes out as its number.
TEST_F(LogTest, LevelNames) {
  const char* names[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                         "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  for (int i = 0; i <= 7; ++i) EXPECT_EQ(LevelName(static_cast<LogLevel>(i)), names[i]);
  EXPECT_EQ(LevelName(static_cast<LogLevel>(12)), "12");
}

// Level 0 does not silence these lines and level 7 adds no location to them. A missing line end is
// added, one already there is not doubled.
TEST_F(LogTest, PlainLineLoggerHasNoTagAndNoFilter) {
  SetLevel(0);
  LineLogger().Printf("raw %d", 1);
  LineLogger().Println("a", "b");
  SetLevel(7);
  LineLogger().Printf("raw again\n");
  EXPECT_THAT(captured_.Lines(),
              ElementsAre(absl::StrCat(kPrefix, "raw 1\n"), absl::StrCat(kPrefix, "a b\n"),
                          absl::StrCat(kPrefix, "raw again\n")));
}

// Calls through the rz::Logger reference must reach the facility's overrides: they get the info
// tag and are dropped at level 3, where Warnf still writes, now without the pid.
TEST_F(LogTest, FacilityLoggerForwardsAndFilters) {
  Logger logger;
  rz::Logger& as_interface = logger;
  as_interface.Printf("p %d", 1);
  as_interface.Println("q", 2);
  logger.Warnf("w %s", "x");
  SetLevel(3);
  as_interface.Printf("hidden");
  logger.Warnf("shown");
  const std::string pid = Pid();
  EXPECT_THAT(
      captured_.Lines(),
      ElementsAre(kPrefix + ("[INFO] " + pid + "p 1\n"), kPrefix + ("[INFO] " + pid + "q 2\n"),
                  kPrefix + ("[WARN] " + pid + "w x\n"), absl::StrCat(kPrefix, "[WARN] shown\n")));
}

// Fractions of a second are cut, not rounded: 07.999 prints as 07. The last step of 365 days lands
// on the same date a year later because it starts after 29 February 2024.
TEST_F(LogTest, DateTimeFollowsTheClock) {
  Printf("a");
  clock_.Advance(absl::Milliseconds(999));
  Printf("b");
  clock_.Advance(absl::Milliseconds(1));
  Printf("c");
  clock_.Advance(absl::Hours(24 * 365));
  Printf("d");
  std::vector<std::string> got = captured_.Lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].substr(0, 20), "2024/03/15 13:42:07 ");
  EXPECT_EQ(got[1].substr(0, 20), "2024/03/15 13:42:07 ");
  EXPECT_EQ(got[2].substr(0, 20), "2024/03/15 13:42:08 ");
  EXPECT_EQ(got[3].substr(0, 20), "2025/03/15 13:42:08 ");
}

#ifndef ABSL_INTERNAL_ENABLE_FORMAT_CHECKER
// The compile-time format check (clang has its own).
using log_internal::FormatMatches;
// Evaluated while compiling, so a wrong answer stops the build and not a test run.
static_assert(FormatMatches<>("plain 100%%"));
static_assert(FormatMatches<int, const char*>("x=%d %s"));
static_assert(FormatMatches<long, unsigned, std::string, std::string_view>("%ld %5u %-10s %.3s"));
// A star takes an int argument of its own: the double goes to %.2f, the int is the width and the
// last double goes to e.
static_assert(FormatMatches<double, int, double>("%.2f %*.3e"));
static_assert(FormatMatches<int, double>("%x %g"));
static_assert(FormatMatches<bool, char, void*>("%d %c %p"));
static_assert(FormatMatches<int>("%1$s"));  // positional: left to the run-time check
static_assert(!FormatMatches<const char*>("%d"));
static_assert(!FormatMatches<int>("%s"));
// A bool passes for %d above, but not for %s.
static_assert(!FormatMatches<bool>("%s"));
static_assert(!FormatMatches<double>("%d"));
// An argument left over is refused just like a missing one on the next line.
static_assert(!FormatMatches<int, int>("%d"));
static_assert(!FormatMatches<int>("%d %d"));
static_assert(!FormatMatches<double, double>("%*f"));
// This and the next line are refused although the operand is a string, which %s would accept.
static_assert(!FormatMatches<std::string>("%q"));
static_assert(!FormatMatches<std::string>("%v"));
static_assert(!FormatMatches<>("trailing %"));

// Positional formats are checked only at run time; a mismatch still shows the values.
TEST_F(LogTest, MismatchedFormatKeepsTheValues) {
  // %1$d names the first argument, and a text does not fit it. The line then shows the format as
  // it was written, followed by the values in the BADFORMAT note.
  Printf("n=%1$d", "text");
  EXPECT_THAT(captured_.Lines(),
              ElementsAre(kPrefix + ("[INFO] " + Pid() + "n=%1$d %!(BADFORMAT text)\n")));
}
#endif

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Even lines take the tagged path, odd ones the plain path, so the two compete for the
        // same output.
        if (i % 2 == 0) {
          Printf("thread %d line %d", t, i);
        } else {
          LineLogger().Printf("thread %d line %d", t, i);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> got = captured_.Lines();
  ASSERT_EQ(got.size(), size_t{kThreads * kLines});
  // next[t] is the number expected next from thread t. Threads may interleave freely, but a lost,
  // doubled or reordered line within one thread breaks the count.
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : got) {
    ASSERT_EQ(line.substr(0, 20), kPrefix) << line;
    ASSERT_EQ(line.back(), '\n');
    // Skips the tag, which only the even lines have, so one scan reads both kinds.
    size_t at = line.find("thread ");
    ASSERT_NE(at, std::string::npos) << line;
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str() + at, "thread %d line %d", &t, &i), 2) << line;
    EXPECT_EQ(i, next[t]++) << "lines of one thread stay in order";
  }
}

class LogFileTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    // mkdtemp writes the chosen name over the six X, so this has to be a writable array.
    char tmpl[] = "/tmp/rz_log_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The base teardown comes first: it moves the destination back to stderr before the directory
  // with the log file is deleted.
  void TearDown() override {
    LogTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  // A file that cannot be opened reads as an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(LogFileTest, UseLogfileSwitchesTheDestination) {
  const std::string path = dir_ + "/ro-zavizuvoda.log";
  ASSERT_TRUE(UseLogfile(path).ok());
  SetLevel(3);
  Warnf("to the file");
  LineLogger().Println("plain");
  // UseLogfile replaces the destination and does not add a second one, so nothing arrives here any
  // more.
  EXPECT_THAT(captured_.Lines(), IsEmpty());
  EXPECT_EQ(Read(path), absl::StrCat(kPrefix, "[WARN] to the file\n", kPrefix, "plain\n"));
  // Expects a umask that leaves 0640 alone, such as 022; 077 would take the group's read bit away.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
}

TEST_F(LogFileTest, UseLogfileErrorChangesNothing) {
  absl::Status s = UseLogfile(dir_ + "/missing/dir/x.log", logfile::Options{1000, 2});
  EXPECT_EQ(s.code(), absl::StatusCode::kNotFound) << s;
  Printf("still captured");
  EXPECT_EQ(captured_.Lines().size(), 1u);
}

TEST_F(LogFileTest, UseLogfileRotates) {
  const std::string path = dir_ + "/agent.log";
  // One line of 34 bytes fits into 60, two make 68 and do not. Three lines therefore cause two
  // rotations, and a backup limit of 0 keeps both files.
  ASSERT_TRUE(UseLogfile(path, logfile::Options{60, 0}).ok());
  SetLevel(3);
  for (int i = 0; i < 3; ++i) Warnf("line %d", i);  // 34 bytes each: every line rotates
  EXPECT_EQ(Read(path), absl::StrCat(kPrefix, "[WARN] line 2\n"));
  int backups = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    // Matches the start of the name only, so the stamp does not matter here.
    backups += e.path().filename().string().rfind("agent.log.", 0) == 0;
  }
  EXPECT_EQ(backups, 2);
}

// Runs a child in its own mount namespace whose /dev is a temp directory holding a datagram
// socket "log", so that syslog(3) in the child delivers to this test.
TEST_F(LogFileTest, UseSyslogSendsToTheSystemLogWithMappedPriorities) {
  const std::string socket_path = dir_ + "/log";
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a fixed array; a length strictly below its size leaves room for the NUL that
  // strcpy adds.
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  // Bound before the fork, so that what the child sends waits in the socket until the parent reads
  // it.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Carries one byte from the child: 1 when its private /dev is in place, 0 when the system
  // refused, which makes the parent skip the test and not fail it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char ok = 0;
    // The order matters: first an own mount namespace, then private propagation so that no mount
    // spreads back to the parent's namespace, and only then the directory over /dev.
    if (unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount(dir_.c_str(), "/dev", nullptr, MS_BIND, nullptr) == 0) {
      ok = 1;
    }
    (void)!write(ready[1], &ok, 1);
    // _exit leaves out the exit handlers that the child inherited from the test program.
    if (!ok) _exit(0);
    SetLevel(6);
    // Status 2 sets a failed switch apart from the 1 that the parent expects from Fatalf.
    if (!UseSyslog().ok()) _exit(2);
    Warnf("disk %s", "full");
    Printf("started");
    Debugln("detail", 1);
    LineLogger().Printf("plain");
    // Ends the child with status 1 after its line, so the child does not run on into the parent's
    // half below.
    Fatalf("bye");
  }
  // With this copy of the write end closed, a child that dies before sending its byte makes the
  // read return 0; otherwise the read would block forever.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (!ok) {
    close(sock);
    GTEST_SKIP() << "no permission for a private mount namespace";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

  std::vector<std::string> got;
  char buf[1024];
  for (;;) {
    // The child has ended by now and its messages are queued, so the first empty answer means that
    // there are no more.
    ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got.emplace_back(buf, n);
  }
  close(sock);
  // <priority>timestamp ident[pid]: message; priority = facility daemon (3) * 8 + severity.
  const std::string pid = absl::StrCat("[", child, "]: ");
  ASSERT_EQ(got.size(), 5u);
  // Severities are warning 4, info 6, debug 7 and critical 2, so 3 * 8 + 4 gives 28 and 3 * 8 + 2
  // gives 26. The plain line goes out as info.
  const std::pair<std::string, std::string> want[] = {
      {"<28>", "[WARN] pid[" + std::to_string(child) + "] disk full"},
      {"<30>", "[INFO] pid[" + std::to_string(child) + "] started"},
      {"<31>", "[DEBUG] pid[" + std::to_string(child) + "] detail 1"},
      {"<30>", "plain"},
      {"<26>", "[FATAL] pid[" + std::to_string(child) + "] bye"},
  };
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].substr(0, 4), want[i].first) << got[i];
    EXPECT_THAT(got[i], ::testing::HasSubstr(pid)) << got[i];
    // The message starts right after ": " and ends without a line end: neither the facility's date
    // nor its newline is passed on.
    EXPECT_THAT(got[i], ::testing::EndsWith(": " + want[i].second)) << got[i];
  }
}

}  // namespace
}  // namespace rz::log
